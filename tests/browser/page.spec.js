// Drives the control panel page in Debian's Chromium against a real `kestle-radio gui` with a
// simulated radio, and a second node (`kestle-radio run`) on the same simulated mesh.
//
// Started by page_test.py inside a network namespace of its own, with:
//   KESTLE_RADIO  the built program
//   RADIO_A       serial link of the radio the gui's local node uses
//   RADIO_B       serial link of the second node's radio
//   WORK          a private temporary directory (state file, configurations, logs)
//   SCREENSHOT    optional: where to write a screenshot of the running panel
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { chromium } = require('playwright-core');

const KESTLE = process.env.KESTLE_RADIO;
const WORK = process.env.WORK;
const RADIO_A = process.env.RADIO_A;
const RADIO_B = process.env.RADIO_B;
const PORT = 18777;
const HOST = `127.0.0.1:${PORT}`;
const ORIGIN = `http://${HOST}`;
const STATE = path.join(WORK, 'state', 'radio-control.json');
const REMOTE = 'mac-test';  // an SSH target; the page's requests for it are answered by the test
const GID_MESSAGE = 'Radio identity (GID) must be a whole decimal number, such as 11259375.';
const RUNNING = 'radio already running; stop it before changing its connection';
const BAD_NAME = 'computer name must be a lowercase DNS label of 1–32 letters, digits or hyphens';
const children = [];

function init() {
  return JSON.parse(execFileSync(KESTLE, ['init'], { encoding: 'utf8' }));
}

async function until(what, check, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Starts a program; resolves once `ready` matches a line of its standard output (if given).
function start(name, args, ready) {
  const p = spawn(KESTLE, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(p);
  let out = '', err = '';
  p.stderr.on('data', (d) => { err += d; });
  p.exited = new Promise((r) => p.on('exit', (code, sig) => r({ code, sig })));
  p.errors = () => err;
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${name} did not start: ${err}`)), 20000);
    p.stdout.on('data', (d) => {
      out += d;
      if (!ready || ready.test(out)) { clearTimeout(timer); resolve(p); }
    });
    p.on('exit', (code) => { clearTimeout(timer); reject(new Error(`${name} exited with ${code}: ${err}`)); });
    if (!ready) { clearTimeout(timer); resolve(p); }
  });
}

async function stop(p) {
  if (p.exitCode === null && p.signalCode === null) p.kill('SIGTERM');
  const r = await p.exited;
  assert.equal(r.code, 0, `exit status after SIGTERM; stderr: ${p.errors()}`);
}

function startGUI(args = ['--remote', REMOTE, '--state', STATE]) {
  return start('gui', ['gui', '--listen', HOST, ...args], /Kestle Modem radio controls: http:\/\/127\.0\.0\.1:18777\n/);
}

function savedState(file = STATE) { return JSON.parse(fs.readFileSync(file, 'utf8')); }

// A status reply of the local node, with peers the test chooses.
async function fakeStatus(page, edit) {
  await page.route(/\/api\/control\?target=local&action=status$/, async (route) => {
    const resp = await route.fetch();
    const s = await resp.json();
    edit(s);
    await route.fulfill({ response: resp, body: JSON.stringify(s) });
  });
}

function peer(fields) {
  return Object.assign({ name: '', dnsName: '', nativeInterface: true, gid: 0x123456789a, ipv4: '10.77.1.2',
    ipv6: 'fd00::2', internet: false, priority: 100, hops: 1, lastSeen: new Date().toISOString(), collision: false }, fields);
}

const text = (page, sel) => page.locator(sel).textContent();

// Where an element is on the screen, in CSS pixels of the viewport.
async function box(page, sel) { return page.locator(sel).boundingBox(); }

async function main() {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],  // playwright gives it a fresh profile
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: ORIGIN });
  const page = await context.newPage();

  // Console errors and CSP violations fail the test, except the refusals a step expects.
  const problems = [];
  let expected = null;
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    if (expected && expected.test(m.text())) return;
    problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('dialog', (d) => { problems.push(`dialog: ${d.message()}`); d.dismiss(); });
  await page.exposeFunction('reportViolation', (v) => problems.push(`CSP violation: ${v}`));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => window.reportViolation(`${e.violatedDirective} ${e.blockedURI}`));
  });
  // Nothing may leave the page's own origin.
  page.on('request', (r) => { if (!r.url().startsWith(ORIGIN + '/')) problems.push(`foreign request: ${r.url()}`); });
  const posts = [];
  page.on('request', (r) => { if (r.method() === 'POST') posts.push(r.url()); });

  // --- a fresh install opens on this computer, with the first radio found as its port -------------
  // No SSH target may be asked anything: the built-in one names no real computer.
  const freshState = path.join(WORK, 'fresh', 'radio-control.json');
  const notLocal = /\/api\/control\?target=(?!local&)/;
  const asked = [];
  await page.route(notLocal, (route) => {
    asked.push(route.request().url());
    return route.fulfill({ status: 200, contentType: 'application/json', body: 'null' });
  });
  let gui = await startGUI(['--state', freshState]);
  await page.goto(ORIGIN + '/');
  await until('the targets', async () => (await page.locator('#target option').count()) === 2);
  assert.deepEqual(await page.locator('#target option').allTextContents(), ['This Linux computer', 'macbox · SSH']);
  assert.equal(await page.inputValue('#target'), 'local');
  await until('the status', async () => (await text(page, '#state')) === 'stopped');
  const ports = await page.locator('#device option').evaluateAll((os) => os.map((o) => o.value));
  assert.ok([RADIO_A, RADIO_B].includes(ports[0]), `radios listed: ${ports}`);
  assert.equal(await page.inputValue('#device'), ports[0]);
  await page.click('summary');
  await page.click('#save');
  await until('the first radio saved', async () => savedState(freshState).local.devicePath === ports[0]);
  assert.equal(await text(page, '#error'), '');
  assert.deepEqual(asked, []);
  await page.unroute(notLocal);
  await page.goto('about:blank');
  await stop(gui);

  // The gui's local node on radio A, started from a saved configuration with a port that is not plugged in.
  const local = Object.assign(init(), { nodeName: 'alpha', intervalMS: 100, socksPort: 1080,
                                        devicePath: '/dev/serial/by-id/usb-GOTENNA_Mesh_MX424242-if00' });
  fs.mkdirSync(path.dirname(STATE), { recursive: true, mode: 0o700 });
  fs.writeFileSync(STATE, JSON.stringify({ local }), { mode: 0o600 });
  gui = await startGUI();

  // Requests for the SSH target never reach ssh: the test answers them, slowly for the profile.
  let remoteCalls = 0;
  let profileAnswered;
  const profileDone = new Promise((r) => { profileAnswered = r; });
  await page.route(new RegExp(`/api/control\\?target=${REMOTE}&`), async (route) => {
    remoteCalls++;
    const action = new URL(route.request().url()).searchParams.get('action');
    if (action === 'profile') await new Promise((r) => setTimeout(r, 800));
    const body = { profile: { ...local, nodeName: 'remote-mac', devicePath: '/dev/cu.usbmodemMX1' },
                   devices: ['/dev/cu.usbmodemMX1'],
                   status: { name: 'remote-mac', state: 'stopped', peers: [] } }[action];
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
    if (action === 'profile') profileAnswered();
  });

  // --- start-up: targets, SSH user, a saved port that is not plugged in ---------------------------
  await page.goto(ORIGIN + '/');
  await until('the targets', async () => (await page.locator('#target option').count()) === 2);
  assert.deepEqual(await page.locator('#target option').allTextContents(), ['This Linux computer', `${REMOTE} · SSH`]);
  const user = execFileSync('id', ['-un'], { encoding: 'utf8' }).trim();
  assert.equal(await page.inputValue('#sshuser'), user);
  await until('the status', async () => (await text(page, '#state')) === 'stopped');
  const missing = local.devicePath;
  assert.equal(await page.inputValue('#device'), missing);
  assert.equal(await page.locator(`#device option[value="${missing}"]`).textContent(), `${missing} (not present)`);
  assert.ok(await page.locator(`#device option[value="${RADIO_A}"]`).count(), 'radio A listed');
  assert.equal(await page.inputValue('#name'), 'alpha');

  // --- two quick target switches show only the second ---------------------------------------------
  await page.selectOption('#target', REMOTE);
  await page.selectOption('#target', 'local');
  await profileDone;  // the slow profile reply of the first switch arrives after the second switch...
  await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));  // ...and is handed to the page
  assert.equal(await page.inputValue('#name'), 'alpha');
  assert.equal(await page.inputValue('#device'), missing);
  assert.ok(remoteCalls >= 1);

  // --- Connect: busy while its request is in flight, one start for a double click -----------------
  const startURL = /\/api\/control\?target=local&action=start$/;
  let starts = 0, release;
  const held = new Promise((r) => { release = r; });
  await page.route(startURL, async (route) => { starts++; await held; await route.continue(); });
  await page.selectOption('#device', RADIO_A);
  await page.dblclick('#connect');
  await until('the start request', async () => starts > 0);
  // A status refresh while the start is held changes none of that.
  await page.waitForResponse((r) => r.url().endsWith('target=local&action=status'));
  await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
  assert.equal(await page.getAttribute('#connect', 'aria-busy'), 'true');
  assert.ok(await page.isDisabled('#connect'));
  assert.ok(await page.isDisabled('#save'));
  assert.equal(await text(page, '#state'), 'Connecting…');
  release();
  await until('state up', async () => (await text(page, '#state')) === 'up');
  await page.unroute(startURL);
  assert.equal(starts, 1, 'a double click sends one start');
  assert.equal(await page.getAttribute('#connect', 'aria-busy'), null);

  // --- the node comes up, a second node appears -------------------------------------------------
  assert.equal(savedState().local.devicePath, RADIO_A);
  assert.ok(await page.isDisabled('#connect'));
  assert.ok(await page.isDisabled('#device'));
  assert.ok(await page.isEnabled('#disconnect'));
  const bravo = Object.assign(init(), { nodeName: 'bravo', intervalMS: 100, socksPort: 1081, devicePath: RADIO_B });
  fs.writeFileSync(path.join(WORK, 'bravo.json'), JSON.stringify(bravo));
  const nodeB = await start('bravo', ['run', '--config', path.join(WORK, 'bravo.json')], /"state":"up"/);
  await until('the peer row', async () => (await page.locator('#peers strong').allTextContents()).includes('bravo'), 60000);
  const row = await page.locator('#peers tr', { hasText: 'bravo' }).textContent();
  assert.match(row, /bravo\.mesh|radio-[0-9a-f]{12}\.mesh/);
  assert.match(row, /1 hops · seen \d+s ago/);
  assert.match(await text(page, '#addresses'), /^alpha · .* · IPv6 fd.* · IPv4 \(compatibility\) 10\.77\.[\d.]+ · SOCKS5 127\.0\.0\.1:1080$/);
  await until('counters', async () => Number(await text(page, '#tx')) > 0 && Number(await text(page, '#rx')) > 0);
  assert.match(await text(page, '#radioqueue'), /^Queued frames: \d+ · Retry attempts: \d+ · Failed sends: \d+ · Filtered background: \d+$/);
  assert.match(await text(page, '#dropped'), /^\d+ \/ \d+$/);
  assert.equal(await text(page, '#gateway'), 'None discovered');
  if (process.env.SCREENSHOT) await page.screenshot({ path: process.env.SCREENSHOT, fullPage: true });

  // --- Apply: Internet sharing on ----------------------------------------------------------------
  await page.check('#internet');
  await page.click('#apply');
  await until('this radio as gateway', async () => (await text(page, '#gateway')) === 'This radio');
  assert.equal(savedState().local.shareInternet, true);

  // --- an action's error goes when the next action on the target succeeds -------------------------
  // A page that believes the radio stopped sends a start; Disconnect then ends the condition.
  expected = /status of 400/;
  await fakeStatus(page, (s) => { s.state = 'stopped'; });
  await until('Connect enabled', () => page.isEnabled('#connect'));
  await page.click('#connect');
  await until('the refusal', async () => (await text(page, '#error')) === RUNNING);
  await page.unroute(/\/api\/control\?target=local&action=status$/);
  await until('Disconnect enabled', () => page.isEnabled('#disconnect'));
  await page.click('#disconnect');
  await until('state stopped', async () => (await text(page, '#state')) === 'stopped');
  await until('the refusal cleared', async () => (await text(page, '#error')) === '');

  // --- a new token after a restart is taken without a reload; a refused Save, then a good one -------
  await stop(gui);
  gui = await startGUI();
  expected = /status of (403|400)/;
  await page.fill('#name', 'Alpha Two');
  await page.click('summary');  // Save sits in the folded network settings
  await page.click('#save');
  await until('the refusal', async () => (await text(page, '#error')) === BAD_NAME);
  await page.fill('#name', 'alpha-two');
  await page.click('#save');
  await until('the saved name', async () => savedState().local.nodeName === 'alpha-two');
  await until('the refusal cleared', async () => (await text(page, '#error')) === '');
  expected = null;

  // --- a GID that is not a whole decimal number is refused in the page ------------------------------
  const sent = posts.length;
  for (const bad of ['abc', '1e3', '0x10', '', ' ', '12.5', '-1', '+7']) {
    await page.fill('#gid', bad);
    await page.click('#save');
    assert.equal(await text(page, '#error'), GID_MESSAGE, `GID ${JSON.stringify(bad)}`);
    assert.equal(await page.getAttribute('#gid', 'aria-invalid'), 'true');
  }
  await page.fill('#gid', ' 0011259375 ');
  assert.equal(await text(page, '#error'), '', 'a whole number ends the refusal');
  assert.equal(await page.getAttribute('#gid', 'aria-invalid'), null);
  await Promise.all([page.waitForResponse((r) => r.url().endsWith('action=save')), page.click('#save')]);
  assert.equal(savedState().local.gid, 11259375);
  assert.equal(posts.length, sent + 1, 'nothing was sent for the refused GIDs');
  await page.selectOption('#target', REMOTE);
  await page.selectOption('#target', 'local');
  await until('the fields', async () => (await page.inputValue('#gid')) === '11259375');

  // --- peers as other computers describe them: nameless, a space, markup --------------------------
  await fakeStatus(page, (s) => {
    Object.assign(s, { state: 'up', name: 'alpha-two', socks: '127.0.0.1:1080' });
    s.peers = [peer({ gid: 0xabc }), peer({ name: 'my laptop', gid: 0x2, internet: true, hops: 2 }),
               peer({ name: '<img src=x onerror=alert(1)>', gid: 0x3, collision: true })];
  });
  await until('the injected peers', async () => (await page.locator('#peers tr').count()) === 3);
  const rows = page.locator('#peers tr');
  assert.equal(await rows.nth(0).locator('strong').textContent(), `Radio ${0xabc}`);
  assert.match(await rows.nth(0).textContent(), /radio-000000000abc\.mesh/);
  assert.equal(await rows.nth(2).locator('strong').textContent(), '<img src=x onerror=alert(1)>');
  assert.equal(await page.locator('#peers img').count(), 0);
  assert.match(await rows.nth(2).textContent(), /IPv4 conflict: use the mesh name or IPv6\./);
  assert.match(await rows.nth(1).textContent(), /2 hops · seen \d+s ago · Internet gateway/);
  assert.deepEqual(await page.locator('#preferred option').allTextContents(),
                   ['Automatic · priority, then hops', 'my laptop · 2 hops']);
  await rows.nth(1).getByText('Brask command').click();
  assert.ok(await page.isVisible('#connecthelp'));
  assert.equal(await text(page, '#commandtitle'), 'Run on alpha-two to reach my laptop');
  const launcher = path.join(path.dirname(fs.realpathSync(KESTLE)), 'kestle-radio-mosh');
  assert.equal(await page.inputValue('#moshcommand'),
               `${launcher} --ipv6 --proxy=127.0.0.1:1080 --peer=radio-000000000002.mesh -- '${user}@my laptop'`);
  await page.click('#copycommand');
  await until('the copy button to confirm', async () => (await text(page, '#copycommand')) === 'Copied', 5000);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), await page.inputValue('#moshcommand'));
  await page.selectOption('#bootstrap', 'radio');
  assert.ok(await page.isHidden('#connecthelp'));
  await page.locator('#peers tr').nth(1).getByText('Brask command').click();
  assert.ok((await page.inputValue('#moshcommand')).includes(` -o HostKeyAlias='"'"'my laptop'"'"'`));
  await page.unroute(/\/api\/control\?target=local&action=status$/);

  // --- "starting": Connect and the port field disabled, Disconnect enabled -----------------------
  await fakeStatus(page, (s) => { s.state = 'starting'; });
  await until('starting', async () => (await text(page, '#state')) === 'starting');
  assert.ok(await page.isDisabled('#connect'));
  assert.ok(await page.isDisabled('#device'));
  assert.ok(await page.isEnabled('#disconnect'));
  await page.unroute(/\/api\/control\?target=local&action=status$/);

  // --- one column at 800 pixels, two above ------------------------------------------------------
  const columns = () => page.evaluate(() => getComputedStyle(document.querySelector('main')).gridTemplateColumns.split(' ').length);
  assert.equal(await columns(), 2);
  await page.setViewportSize({ width: 800, height: 900 });
  assert.equal(await columns(), 1);

  // --- there the result of a click shows beside the buttons --------------------------------------
  await until('the status', async () => (await text(page, '#state')) === 'stopped');
  expected = /status of 400/;
  for (const [button, field, value, message] of [['#connect', '#gid', 'abc', GID_MESSAGE],
                                                   ['#save', '#name', 'Bad Name', BAD_NAME]]) {
    const keep = await page.inputValue(field);
    await page.fill(field, value);
    await page.click(button);
    await until(message, async () => (await text(page, '#error')) === message);
    const [b, e] = [await box(page, button), await box(page, '#error')];
    assert.ok(e.y >= 0 && e.y + e.height <= 900, `error line on screen: ${JSON.stringify(e)}`);
    assert.ok(e.y > b.y && e.y < b.y + b.height + 50, `error line at ${e.y}, ${button} at ${b.y}`);
    await page.fill(field, keep);
  }
  expected = null;

  await browser.close();
  await stop(nodeB);
  await stop(gui);
  assert.deepEqual(problems, []);
}

main().then(() => { console.log('page tests passed'); process.exit(0); }, (e) => {
  console.error(e.stack || String(e));
  for (const c of children) if (c.exitCode === null) c.kill('SIGKILL');
  process.exit(1);
});
