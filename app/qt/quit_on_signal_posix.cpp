#include "app/qt/quit_on_signal.h"

#include <sys/socket.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <stdexcept>

namespace tarnwick {
namespace {

// A signal handler may only write a byte; the event loop reads it and quits
// from its own thread.
int signal_pipe[2] = {-1, -1};
struct sigaction previous_term {};
struct sigaction previous_int {};

void on_signal(int) {
  const char byte = 1;
  // Nothing to do when it fails: the pipe holds a byte already.
  [[maybe_unused]] const ssize_t written = ::write(signal_pipe[1], &byte, 1);
}

}  // namespace

QuitOnSignals::QuitOnSignals() {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signal_pipe) != 0) {
    throw std::runtime_error("cannot make the pipe that SIGTERM and SIGINT wake the window through");
  }
  notifier_ = std::make_unique<QSocketNotifier>(signal_pipe[0], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [] {
    char byte = 0;
    while (::read(signal_pipe[0], &byte, 1) == 1) {
    }
    QCoreApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, &previous_term);
  ::sigaction(SIGINT, &action, &previous_int);
}

QuitOnSignals::~QuitOnSignals() {
  ::sigaction(SIGTERM, &previous_term, nullptr);
  ::sigaction(SIGINT, &previous_int, nullptr);
  notifier_.reset();
  for (int& end : signal_pipe) {
    ::close(end);
    end = -1;
  }
}

}  // namespace tarnwick
