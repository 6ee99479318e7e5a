// zenoh_test_peer: a session driven by commands on standard input, printing what it receives.
// The multi-host tests run one in each network namespace.
//
//   zenoh_test_peer [--listen EP]... [--connect EP]...
// Commands (one a line): sub KEY | put KEY TEXT | putbig KEY SIZE | get SELECTOR | peers | flush |
// seqsub KEY N | putseq KEY N SIZE | quit. Output lines: READY zid, SAMPLE key size hash,
// PUT key size hash, REPLY key size, GETDONE replies ms, PEERS n, FLUSHED ok|error, ERROR text,
// SEQDONE key n ok|"out of order at" i (once N numbered samples came, or at the first one out of
// place), PUTSEQ key n.
#include "zenoh/session.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace brantover::zenoh;

namespace {

std::mutex out_mutex;

void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line << std::endl;
}

std::string fnv1a(const Bytes& data) {
  std::uint64_t h = 1469598103934665603ull;
  for (auto b : data) {
    h ^= b;
    h *= 1099511628211ull;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string json_array(const std::vector<std::string>& items) {
  std::string s = "[";
  for (std::size_t i = 0; i < items.size(); ++i) s += (i ? ",\"" : "\"") + items[i] + "\"";
  return s + "]";
}

}  // namespace

int main(int argc, char** argv) {
  // Standard output carries the protocol with the test; log lines go to standard error.
  spdlog::set_default_logger(spdlog::stderr_color_mt("peer"));
  std::vector<std::string> listen, connect;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--listen") listen.push_back(argv[i + 1]);
    else if (flag == "--connect") connect.push_back(argv[i + 1]);
  }
  Config config = Config::default_config();
  if (!listen.empty()) {
    if (auto r = config.insert_json5("listen/endpoints", json_array(listen)); !r) {
      say("ERROR listen config error: " + r.error().message);
      return 1;
    }
  }
  if (!connect.empty()) {
    if (auto r = config.insert_json5("connect/endpoints", json_array(connect)); !r) {
      say("ERROR connect config error: " + r.error().message);
      return 1;
    }
  }
  auto opened = Session::open(std::move(config));
  if (!opened) {
    say("ERROR Zenoh open error: " + opened.error().message);
    return 1;
  }
  auto session = opened.value();
  say("READY " + session->zid());

  std::vector<std::thread> readers;
  std::vector<std::shared_ptr<Subscriber>> subscribers;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "sub") {
      std::string key;
      in >> key;
      auto sub = session->declare_subscriber(key);
      if (!sub) {
        say("ERROR " + sub.error().message);
        continue;
      }
      auto shared = std::make_shared<Subscriber>(std::move(sub.value()));
      subscribers.push_back(shared);
      readers.emplace_back([shared] {
        while (true) {
          auto s = shared->recv();
          if (!s) break;
          say("SAMPLE " + s->key + " " + std::to_string(s->payload.size()) + " " + fnv1a(s->payload));
        }
      });
      say("SUBSCRIBED " + key);
    } else if (cmd == "seqsub") {
      // Samples numbered by their first 8 bytes must come whole, each once, in order.
      std::string key;
      std::uint64_t n = 0;
      in >> key >> n;
      auto sub = session->declare_subscriber(key);
      if (!sub) {
        say("ERROR " + sub.error().message);
        continue;
      }
      auto shared = std::make_shared<Subscriber>(std::move(sub.value()));
      subscribers.push_back(shared);
      readers.emplace_back([shared, key, n] {
        std::uint64_t next = 0;
        std::size_t size = 0;
        while (next < n) {
          auto s = shared->recv();
          if (!s) return;
          std::uint64_t index = ~0ull;
          if (s->payload.size() >= 8) std::memcpy(&index, s->payload.data(), 8);
          if (next == 0) size = s->payload.size();
          if (index != next || s->payload.size() != size) {
            say("SEQDONE " + key + " " + std::to_string(next) + " out of order at " + std::to_string(index));
            return;
          }
          ++next;
        }
        say("SEQDONE " + key + " " + std::to_string(n) + " ok");
      });
      say("SUBSCRIBED " + key);
    } else if (cmd == "putseq") {
      // Flushed every few thousand puts, so that the send queue never reaches its cap.
      std::string key;
      std::uint64_t n = 0;
      std::size_t size = 8;
      in >> key >> n >> size;
      Bytes payload(std::max<std::size_t>(size, 8), 0x5a);
      bool ok = true;
      for (std::uint64_t i = 0; i < n && ok; ++i) {
        std::memcpy(payload.data(), &i, 8);
        ok = session->put(key, payload).ok();
        if (i % 4096 == 4095) ok = ok && session->flush(std::chrono::seconds(30)).ok();
      }
      say(ok ? "PUTSEQ " + key + " " + std::to_string(n) : "ERROR putseq failed");
    } else if (cmd == "put") {
      std::string key, text;
      in >> key;
      std::getline(in >> std::ws, text);
      auto r = session->put(key, Bytes(text.begin(), text.end()));
      if (!r) say("ERROR " + r.error().message);
    } else if (cmd == "putbig") {
      std::string key;
      std::size_t size = 0;
      in >> key >> size;
      Bytes payload(size);
      for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>((i * 7) % 251);
      auto r = session->put(key, payload);
      if (!r) say("ERROR " + r.error().message);
      else say("PUT " + key + " " + std::to_string(size) + " " + fnv1a(payload));
    } else if (cmd == "get") {
      std::string selector;
      in >> selector;
      auto start = std::chrono::steady_clock::now();
      auto replies = session->get(selector);
      if (!replies) {
        say("ERROR get error: " + replies.error().message);
        continue;
      }
      int n = 0;
      while (auto r = replies->recv()) {
        ++n;
        if (r->ok()) say("REPLY " + r->sample->key + " " + std::to_string(r->sample->payload.size()));
      }
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      say("GETDONE " + std::to_string(n) + " " + std::to_string(ms.count()));
    } else if (cmd == "peers") {
      say("PEERS " + std::to_string(session->peer_count()));
    } else if (cmd == "flush") {
      say(std::string("FLUSHED ") + (session->flush(std::chrono::seconds(1)) ? "ok" : "error"));
    } else if (cmd == "quit") {
      break;
    }
  }
  (void)session->flush(std::chrono::seconds(1));
  session->close();
  for (auto& t : readers) t.join();
  return 0;
}
