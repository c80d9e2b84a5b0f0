/*
 * Formats the peer table: writePeers builds tab-separated rows, and alignColumns pads every cell
 * except the last of each row to its column's widest text plus `padding`, with widths counted in
 * UTF-8 characters.
 */
#include "internal/control/peers.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/mesh/address.h"

namespace kestle::control {

namespace {

// Characters of UTF-8 text: every byte that does not continue a sequence.
size_t Width(std::string_view s) {
  // For example, the two bytes of a two-byte UTF-8 character count as 1.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Empty input gives one empty piece, and adjacent separators give empty pieces between them.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    size_t at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::string Connections(const mesh::Peer& p) {
  std::string s = p.Native ? "Incoming IP" : "Outgoing only";
  if (p.Internet) s += ", gateway";
  if (p.Collision) s += "; use IPv6";
  return s;
}

}  // namespace

// For example, with padding 2 and the rows "ab\tx" and "a\ty", column 0 is 4 wide, giving "ab  x"
// and "a   y". A last cell is never padded and does not count towards its column's width.
std::string alignColumns(std::string_view text, size_t padding) {
  std::vector<std::vector<std::string>> rows;
  // The final newline is removed so it does not make an empty last row, then restored after the
  // last row.
  bool finalNewline = !text.empty() && text.back() == '\n';
  if (finalNewline) text.remove_suffix(1);
  for (const std::string& line : Split(text, '\n')) rows.push_back(Split(line, '\t'));
  std::vector<size_t> widths;
  for (const auto& cells : rows)
    for (size_t i = 0; i + 1 < cells.size(); ++i) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], Width(cells[i]) + padding);
    }
  std::string out;
  for (size_t r = 0; r < rows.size(); ++r) {
    const auto& cells = rows[r];
    for (size_t i = 0; i < cells.size(); ++i) {
      out += cells[i];
      if (i + 1 < cells.size()) out.append(widths[i] - Width(cells[i]), ' ');
    }
    if (r + 1 < rows.size() || finalNewline) out += '\n';
  }
  return out;
}

Error writePeers(const writer& out, const mesh::Status& s) {
  // A radio that is not up gets only this message, even if peers are listed.
  if (s.State != mesh::kStateUp) return out("Radio is not connected. Connect it in the radio settings.\n");
  if (s.Peers.empty()) return out("No peers discovered yet.\n");
  std::string table = "NAME\tIPV6\tIPV4\tHOPS\tCONNECTIONS\n";
  for (const mesh::Peer& p : s.Peers) {
    // Peers without a DNS name are shown by the name derived from their GID.
    std::string name = p.DNSName.empty() ? mesh::IdentityName(p.GID) : p.DNSName;
    table += fmt::format("{}\t{}\t{}\t{}\t{}\n", name, p.IPv6, p.IPv4, p.Hops, Connections(p));
  }
  if (Error e = out(alignColumns(table))) return e;
  return out("Discovered peers; services have not been probed.\n");
}

}  // namespace kestle::control
