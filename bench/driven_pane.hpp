#pragma once
// A real korvel with a quiet shell prompt and one client driving its first
// pane at a given size, settled and drained: the start of every korvel benchmark.

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "korvel_process.hpp"

namespace korvel::test {

struct DrivenPane {
  TempDir home;
  KorvelProcess zel;
  Client client;
  std::string pane;

  DrivenPane(int rows, int cols) : zel(prepared(home), free_port()), client(zel.port()) {
    auto state = client.hello_refresh("bench");
    pane = state.pane_list["panes"][0]["id"];
    client.send({{"type", "canvas_active"},
                 {"client_id", "bench"},
                 {"panes", {{{"id", pane}, {"rows", rows}, {"cols", cols}}}},
                 {"reason", "interactive"}});
    client.wait_for([&](const json& m) { return m.value("type", "") == "full" && m["cols"] == cols; });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the shell has drawn its prompt
    drain();
  }

  void drain() {
    while (client.next(std::chrono::milliseconds(50))) {
    }
  }

  void input(const std::string& data) { client.send({{"type", "input"}, {"pane_id", pane}, {"data", data}}); }

 private:
  static std::filesystem::path prepared(const TempDir& dir) {
    std::filesystem::create_directories(dir.path() / ".korvel");
    std::ofstream(dir.path() / ".bash_profile") << "PS1='$ '\n";
    return dir.path();
  }
};

}  // namespace korvel::test
