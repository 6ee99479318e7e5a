// mesh_watch <endpoint> <seconds>: joins the mesh at <endpoint> as a plain peer, and for every
// document published on the patch key writes one line with its node registry as JSON. Ends
// after <seconds>. For the program's window test.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tovanka/records.hpp"
#include "tovanka/sync.hpp"
#include "zenoh/session.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: mesh_watch <endpoint> <seconds>\n");
    return 2;
  }
  auto config = brantover::zenoh::Config::default_config();
  auto endpoint = brantover::zenoh::parse_endpoint(argv[1]);
  if (!endpoint) return 2;
  config.connect.push_back(*endpoint);
  auto session = brantover::zenoh::Session::open(std::move(config));
  if (!session) {
    std::fprintf(stderr, "mesh_watch: cannot open a session\n");
    return 1;
  }
  auto subscriber = (*session)->declare_subscriber("tralk/v1/field/sync/patch");
  if (!subscriber) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
  while (std::chrono::steady_clock::now() < deadline) {
    auto sample = subscriber->recv_for(std::chrono::milliseconds(200));
    if (!sample) continue;
    auto doc = tovanka::new_document();
    if (!tovanka::load_document(doc, sample->payload)) continue;
    auto nodes = tovanka::read_nodes(doc);
    if (!nodes) continue;
    std::string line = "{";
    bool first = true;
    for (const auto& [id, entry] : *nodes) {
      if (!first) line += ",";
      first = false;
      tovanka::append_json_string(line, id);
      line += ":" + tovanka::serialize_node_entry(entry);
    }
    std::printf("%s}\n", line.c_str());
    std::fflush(stdout);
  }
  return 0;
}
