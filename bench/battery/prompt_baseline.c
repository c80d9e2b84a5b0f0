/* Baseline for the start-up benchmark of nibwork-battery --prompt: a minimal C program that reads the
 * same files (the power-supply directories in name order and the three modem JSON files) and prints
 * a line of the same shape. It does no real JSON parsing; it shows the floor of process start-up
 * plus these reads. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Reads at most cap - 1 bytes and always NUL-terminates, then strips trailing newlines and spaces.
   A sysfs value "85\n" becomes "85" and returns 2. A missing file returns 0 and leaves buf
   untouched. */
static size_t slurp(const char *path, char *buf, size_t cap) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t len = 0;
  ssize_t n;
  while (len + 1 < cap && (n = read(fd, buf + len, cap - 1 - len)) > 0) len += (size_t)n;
  close(fd);
  buf[len] = 0;
  while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == ' ')) buf[--len] = 0;
  return len;
}

/* scandir comparator, so entries are visited in plain byte order of their names. */
static int by_name(const struct dirent **a, const struct dirent **b) { return strcmp((*a)->d_name, (*b)->d_name); }

static const char *env_or(const char *name, const char *fallback) {
  const char *v = getenv(name);
  return v ? v : fallback;
}

int main(void) {
  const char *root = env_or("NIBWORK_BATTERY_ROOT", "/sys/class/power_supply");
  struct dirent **names = NULL;
  /* count is -1 if root cannot be read. The loops then do nothing and percent stays -1. */
  int count = scandir(root, &names, NULL, by_name);
  int percent = -1, fallback = -1;
  char path[4096], value[256];
  for (int i = 0; i < count; ++i) {
    const char *name = names[i]->d_name;
    struct stat st;
    snprintf(path, sizeof path, "%s/%s", root, name);
    /* stat follows symlinks, so linked supply entries count as directories. Once a battery is
       found, the remaining entries are skipped, but they are still freed below. */
    if (name[0] == '.' || percent >= 0 || stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    snprintf(path, sizeof path, "%s/%s/present", root, name);
    /* Only an explicit "0" skips a supply. A missing present file counts as present. */
    if (slurp(path, value, sizeof value) && strcmp(value, "0") == 0) continue;
    snprintf(path, sizeof path, "%s/%s/capacity", root, name);
    if (!slurp(path, value, sizeof value)) continue;
    char *end;
    long cap = strtol(value, &end, 10);
    /* Rejects trailing text: "85" is accepted, "85%" is not. */
    if (*end) continue;
    /* Clamps to 0..100, so a reported 104 becomes 100. */
    cap = cap < 0 ? 0 : cap > 100 ? 100 : cap;
    snprintf(path, sizeof path, "%s/%s/status", root, name);
    slurp(path, value, sizeof value);
    snprintf(path, sizeof path, "%s/%s/type", root, name);
    slurp(path, value, sizeof value);
    /* The first supply whose type is "Battery" (any case) wins. Otherwise the first other supply
       with a capacity becomes the fallback. */
    if (strcasecmp(value, "Battery") == 0) percent = (int)cap;
    else if (fallback < 0) fallback = (int)cap;
  }
  for (int i = 0; i < count; ++i) free(names[i]);
  free(names);
  /* With no battery but a mains supply reporting 50, the line shows 50%. */
  if (percent < 0) percent = fallback;

  /* Static so the 64 KiB buffer does not live on the stack. */
  static char json[65536];
  char settings[4096];
  const char *home = env_or("HOME", "/");
  snprintf(settings, sizeof settings, "%s/.config/nibwork-outpost/modem.json", home);
  slurp(env_or("NIBWORK_MODEM_SETTINGS", settings), json, sizeof json);
  slurp(env_or("NIBWORK_MODEM_STATUS", "/run/de-zav/modem-status.json"), json, sizeof json);
  /* A plain substring test: "\"selected\": true" with a space would not match. It is taken before
     the next read reuses the buffer. */
  const int selected = strstr(json, "\"selected\":true") != NULL;
  slurp(env_or("NIBWORK_PROXY_STATUS", "/run/de-zav/proxy-status.json"), json, sizeof json);

  if (percent >= 0) printf("%d%% \xC2\xB7 %s\n", percent, selected ? "Modem on" : "Modem off");
  else printf("-- \xC2\xB7 %s\n", selected ? "Modem on" : "Modem off");
  return 0;
}
