// Managed mode's standard input: the lines as `run --managed` splits them (LineReader with its
// buffer and limit), the first one read as the configuration, every further one as an update. A
// line that reads survives writing and reading again unchanged.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "cmd/kestle-radio/lines.h"
#include "internal/base/json.h"
#include "internal/mesh/config.h"
#include "internal/node/engine.h"
#include "tests/fuzz/fuzz_io.h"

using namespace kestle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchFile input("kestle-fuzz-managed");
  input.Set(std::string_view(reinterpret_cast<const char*>(data), size));
  int fd = ::open(input.Path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  {
    cmd::LineReader lines(fd, 4096, 65536);  // as run.cpp reads its standard input
    auto first = lines.Next();
    mesh::Config c;
    if (first && !mesh::ParseConfig(*first, c)) {
      (void)c.Validate();
      for (auto line = lines.Next(); line; line = lines.Next()) {
        mesh::Update u, back;
        if (mesh::ParseUpdate(*line, u)) continue;  // the node would stop here
        if (mesh::ParseUpdate(JSONString(mesh::ToJSON(u)), back) || !(back == u)) std::abort();
      }
    }
  }
  ::close(fd);
  return 0;
}
