// A simulated mesh described as data: how many radios, which hear which, air time, queue sizes and
// the faults of each link. Read from a small JSON file or built from command-line flags, for example
//   {"radios": 3, "topology": "chain", "channel": "shared", "seed": 7, "messageMS": 50, "byteMS": 1, "queue": 8,
//    "loss": 0.05, "links": [{"from": 0, "to": 2, "loss": 0.5, "oneway": true}]}
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/radiosim/firmware.h"
#include "internal/radiosim/mesh.h"

namespace radiosim {

struct Scenario {
  size_t radios = 1;
  std::optional<uint64_t> seed;   // none: a random one, reported in the statistics
  std::string topology = "full";  // "full", "chain", "ring" or "none"
  Channel channel = Channel::PerRadio;
  LinkParams defaults;  // for every link that does not say otherwise
  AirTime air;
  size_t inbox = 256;  // received messages a radio keeps for its driver (0: no limit)
  struct LinkSpec {
    size_t from = 0, to = 0;
    bool oneway = false;
    LinkParams params;
  };
  std::vector<LinkSpec> links;  // added to the topology's links, or overriding them
};

// Reads a scenario object; unknown keys and out-of-range values are errors.
kestle::Result<Scenario> ParseScenario(const nlohmann::json& j);
// Reads the link fault keys ("loss", "duplicate", "corrupt", "reorder", "reorderMS") present in `j`
// over `base`; other keys are ignored.
kestle::Result<LinkParams> ParseLinkParams(const nlohmann::json& j, LinkParams base);
// Reads the air time keys ("messageMS", "byteMS", "queue") present in `j` over `base`.
kestle::Result<AirTime> ParseAirTime(const nlohmann::json& j, AirTime base);

bool KnownTopology(const std::string& name);
// The one-way links (from, to) of a named topology over n radios; none for an unknown name.
std::vector<std::pair<size_t, size_t>> TopologyLinks(const std::string& name, size_t n);
// Replaces the mesh's links with the scenario's and sets the channel and every radio's air time.
void Apply(const Scenario& s, Mesh& m);

// The firmware of radio i (serial number: the prefix and six digits, counting from 1) with the
// scenario's receive queue.
std::unique_ptr<Firmware> NewFirmware(const Scenario& s, size_t i, const std::string& prefix);
// What a radio answers its driver's send command for the mesh's verdict on the message.
SendAnswer AnswerOf(Mesh::Submitted r);

}  // namespace radiosim
