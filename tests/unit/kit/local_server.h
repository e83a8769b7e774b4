// A plain HTTP server on a loopback address (127.0.0.1 unless told) for the
// length of a test.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace oz::test {

class LocalServer {
 public:
  explicit LocalServer(const std::function<void(httplib::Server&)>& routes,
                       std::string host = "127.0.0.1")
      : host_(std::move(host)) {
    routes(server_);
    port_ = server_.bind_to_any_port(host_);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LocalServer() {
    server_.stop();
    thread_.join();
  }
  // "host:port"
  std::string authority() const { return host_ + ":" + std::to_string(port_); }
  std::string url(const std::string& path) const { return "http://" + authority() + path; }

 private:
  std::string host_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace oz::test
