/*
 * The constructor works in a fixed order: hand the folder to the server's account, run initdb, put
 * password rules into pg_hba.conf, choose a port, start the server and create the guarded role.
 * Readiness checks, role creation and new databases go through psql() on the folder's socket, as
 * the superuser that initdb made. The data folder, socket folder, address and port stay in
 * members, so stop() followed by start() brings back the same databases at the same URIs. Setup
 * failures surface as std::runtime_error.
 */
#pragma once
// A PostgreSQL server of Debian's for one test program: made with initdb in
// a scratch folder, listening on a socket in that folder only (and on
// 127.0.0.1 at a free port when asked), stopped by its pid when the object
// goes. As root it runs as nobody, since postgres refuses root.
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::testing {

class PostgresServer {
 public:
  // The user every test connects as, without a password; `guarded_user`
  // needs `guarded_password`.
  static constexpr const char* user = "line";
  static constexpr const char* guarded_user = "guarded";
  static constexpr const char* guarded_password = "right-horse-battery";

  explicit PostgresServer(const std::string& tcp_address = "") {
    namespace fs = std::filesystem;
    bin_ = binaries();
    const fs::path data = folder_.path() / "data";
    fs::create_directories(data);
    socket_ = folder_.path().string();
    const std::vector<std::string> as = as_user();
    // initdb and postgres run as nobody here, so that account must own both the data folder and
    // its parent, where the server creates its socket.
    if (geteuid() == 0) {
      const passwd* nobody = getpwnam("nobody");
      if (nobody == nullptr) throw std::runtime_error("no user 'nobody' to run postgres as");
      for (const fs::path& path : {folder_.path(), data}) {
        if (chown(path.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) throw std::runtime_error("chown failed");
      }
    }
    const std::string pwfile = (folder_.path() / "password").string();
    std::ofstream(pwfile) << "unused\n";
    if (geteuid() == 0) {
      const passwd* nobody = getpwnam("nobody");
      if (chown(pwfile.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) throw std::runtime_error("chown failed");
    }
    std::vector<std::string> initdb = as;
    initdb.insert(initdb.end(), {bin_ + "/initdb", "-D", data.string(), "-U", user, "--auth-local=trust",
                                 "--auth-host=trust", "-E", "UTF8", "--no-sync"});
    // The first element is setpriv when running as root and initdb itself otherwise; the rest are
    // its arguments.
    const ProcessResult made = run_process(initdb[0], {initdb.begin() + 1, initdb.end()}, std::chrono::seconds(120));
    if (made.exit_status != 0) throw std::runtime_error("initdb failed: " + made.err + made.out);
    // The guarded user signs in with a password, over the socket too.
    {
      std::ifstream in(data / "pg_hba.conf");
      std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // PostgreSQL uses the first pg_hba.conf line that matches, so these rules must precede
      // initdb's trust lines, or the guarded user would get in without a password. The old text is
      // read in full before this open truncates the file.
      std::ofstream(data / "pg_hba.conf") << "local all " << guarded_user << " scram-sha-256\nhost all " << guarded_user
                                          << " 127.0.0.1/32 scram-sha-256\n"
                                          << rest;
    }
    if (!tcp_address.empty()) port_ = free_port();
    tcp_address_ = tcp_address;
    data_ = data.string();
    start();
    const ProcessResult role = psql(
        "postgres", std::string("CREATE ROLE ") + guarded_user + " LOGIN CREATEDB PASSWORD '" + guarded_password + "'");
    // start() returns quietly when its attempts run out, so a server that never came up is noticed
    // here.
    if (role.exit_status != 0) throw std::runtime_error("the server did not start: " + role.err);
  }

  ~PostgresServer() { stop(); }

  // Starts the server (again, on the same data) and waits until it answers.
  void start() {
    std::vector<std::string> server = as_user();
    server.insert(server.end(),
                  {bin_ + "/postgres", "-D", data_, "-k", socket_, "-c", "listen_addresses=" + tcp_address_, "-p",
                   std::to_string(port_), "-c", "fsync=off", "-c", "max_connections=60"});
    ChildOptions options;
    options.capture_output = false;
    options.stop_signal = SIGINT;  // fast shutdown
    server_ = std::make_unique<ChildProcess>(server, options);
    // The pauses alone add up to 300 × 50 ms = 15 seconds; the time each psql run takes comes on
    // top.
    for (int attempt = 0; attempt < 300; ++attempt) {
      if (psql("postgres", "SELECT 1").exit_status == 0) return;
      usleep(50'000);
    }
  }

  // A fast shutdown: every connection is ended at once.
  void stop() {
    // Makes a second call harmless, as when a test stops the server and the destructor follows.
    if (!server_) return;
    server_->send_signal(SIGINT);
    server_->wait_for_exit(std::chrono::seconds(20));
    server_.reset();
  }

  // A new empty database; its libpq URI over the socket.
  std::string new_database(const std::string& owner = user) {
    const std::string name = "line" + std::to_string(++databases_);
    const ProcessResult made = psql("postgres", "CREATE DATABASE " + name + " OWNER " + owner);
    if (made.exit_status != 0) throw std::runtime_error("CREATE DATABASE failed: " + made.err);
    return uri(name, owner);
  }

  [[nodiscard]] std::string uri(const std::string& database, const std::string& as = user) const {
    std::string escaped;
    for (const char c : socket_) escaped += c == '/' ? std::string("%2F") : std::string(1, c);
    return "postgresql://" + as + "@" + escaped + ":" + std::to_string(port_) + "/" + database;
  }

  // -X ignores any personal psqlrc, and -At prints bare values without headers or alignment, so a
  // test can compare the output directly.
  ProcessResult psql(const std::string& database, const std::string& sql) const {
    return run_process(bin_ + "/psql",
                       {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", socket_, "-p", std::to_string(port_), "-U", user,
                        "-d", database, "-At", "-c", sql},
                       std::chrono::seconds(60));
  }

  [[nodiscard]] int port() const { return port_; }
  // Needs a started server, since stop() empties server_.
  [[nodiscard]] pid_t pid() const { return server_->pid(); }

 private:
  static std::string binaries() {
    namespace fs = std::filesystem;
    std::string found;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql")) {
      if (fs::exists(entry.path() / "bin" / "postgres")) found = std::max(found, entry.path().string());
    }
    if (found.empty()) throw std::runtime_error("PostgreSQL is not installed (/usr/lib/postgresql/*/bin/postgres)");
    return found + "/bin";
  }

  static std::vector<std::string> as_user() {
    if (geteuid() != 0) return {};
    // setpriv replaces itself with the command, so the child's pid and the signals sent to it are
    // those of postgres. The closing -- keeps the command's own options from being read as
    // setpriv's.
    return {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
  }

  static int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still zero here, which asks the kernel to pick a free one; getsockname then
    // reads it back.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
  }

  TempDir folder_;
  std::string bin_;
  std::string socket_;
  std::string data_;
  std::string tcp_address_;
  // Also part of the socket's file name, so servers in separate folders can share this default.
  int port_ = 5432;
  int databases_ = 0;
  // Declared after folder_, so it is destroyed first, even when the constructor throws.
  std::unique_ptr<ChildProcess> server_;
};

}  // namespace tarnwick::testing
