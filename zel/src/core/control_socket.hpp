#pragma once
// `korvel <verb>` talks to the running service over a Unix socket in
// ~/.korvel that only the owner can reach. One request line, one JSON answer.

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace korvel::zel {

class ControlSocket {
 public:
  using Answer = std::function<std::string(const std::string& verb)>;
  ControlSocket(std::filesystem::path path, Answer answer);
  ~ControlSocket();
  // Throws std::runtime_error when the socket cannot be made.
  void start();
  void stop();

 private:
  void serve();
  std::filesystem::path path_;
  Answer answer_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// Client side: sends `verb`, returns the answer, or throws std::runtime_error
// when no service answers.
std::string control_request(const std::filesystem::path& path, const std::string& verb);

}  // namespace korvel::zel
