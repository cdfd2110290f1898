#pragma once
// SIGTERM (a session ending, `kill`) and SIGINT (Ctrl-C in the terminal that
// started the window) end the window as closing it does: the event loop
// returns and everything it holds is let go, the port with its settings and
// its lock file in /run/lock among them. Killed by the default action, the
// window would leave a lock naming a dead process.
#include <QObject>
#include <memory>

class QSocketNotifier;

namespace tarnwick {

class QuitOnSignals {
 public:
  // Until it goes, either signal quits the application's event loop.
  QuitOnSignals();
  ~QuitOnSignals();
  QuitOnSignals(const QuitOnSignals&) = delete;
  QuitOnSignals& operator=(const QuitOnSignals&) = delete;

 private:
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace tarnwick
