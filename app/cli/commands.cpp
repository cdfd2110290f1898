#include "app/cli/commands.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "ComPort/ComPort.h"
#include "app/cli/options.h"
#include "app/cli/progress.h"
#include "app/cli/terminal.h"
#include "image_file/ImageFile.h"
#include "flasher/firmware_image.h"
#include "flasher/session.h"

namespace tarnwick::cli {
namespace {

const std::string program = "tarnwick-cli: ";

int complain(std::ostream& err, const std::string& message, int status) {
  err << program + message + '\n';
  err.flush();
  return status;
}

flasher::SessionOptions session_options(const Options& options) {
  flasher::SessionOptions session;
  session.reply_timeout = options.timeout;
  session.settle = options.settle;
  session.baud_rate = options.baud_rate;
  return session;
}

// The caller's TComPort closes the port again on every way out of a command.
bool open_port(TComPort& port, const Options& options, std::ostream& err) {
  port.SetPort(options.port);
  port.SetBaudRate(options.baud_rate);
  if (port.Open()) return true;
  complain(err, port.LastError().empty() ? "cannot open " + port.FilePort() : port.LastError(), exit_local);
  return false;
}

int list_ports(std::ostream& out) {
  TStrings ports;
  list_com_ports(ports);
  for (const std::string& name : ports) out << name << '\n';
  return exit_ok;
}

int identify(const Options& options, std::ostream& out, std::ostream& err) {
  TComPort port;
  if (!open_port(port, options, err)) return exit_local;
  const flasher::Outcome outcome = flasher::Session(port, session_options(options)).identify();
  if (outcome.status != flasher::Status::ok) return complain(err, outcome.message, exit_device);
  out << (outcome.kind == flasher::BootKind::encrypted ? "encrypted" : "plain") << '\n';
  return exit_ok;
}

int flash(const Options& options, std::ostream& out, std::ostream& err) {
  FirmwareImage firmware;
  try {
    ImageOptions image_options;
    image_options.format = format_choice_named(options.format).value_or(FormatChoice::automatic);
    image_options.base = options.base;
    firmware = flasher::load_firmware_image(path_from_utf8(options.image), image_options);
  } catch (const flasher::ImageError& error) {
    return complain(err, error.what(), exit_local);
  }
  TComPort port;
  if (!open_port(port, options, err)) return exit_local;
  if (!options.quiet) {
    out << "sending " << describe(firmware) << '\n';
    out.flush();
  }
  const ByteArray& image = firmware.bytes;

  const ProgressStyle style =
      options.quiet ? ProgressStyle::none : stderr_is_terminal() ? ProgressStyle::bar : ProgressStyle::lines;
  ProgressDisplay display(err, style, stderr_columns);
  const auto started = std::chrono::steady_clock::now();
  display.start(static_cast<std::int32_t>(image.size()));
  const flasher::Outcome outcome = flasher::Session(port, session_options(options))
                                       .flash(image, [&display](const flasher::Progress& progress) {
                                         display.update(progress);
                                       });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  display.end();
  if (outcome.status != flasher::Status::ok) return complain(err, outcome.message, exit_device);

  char summary[96];
  std::snprintf(summary, sizeof summary, "flashed %zu bytes in %.3f s (%.1f bytes/s)", image.size(), seconds,
                seconds > 0 ? static_cast<double>(image.size()) / seconds : 0.0);
  out << summary << '\n';
  return exit_ok;
}

}  // namespace

int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  Options options;
  try {
    options = parse_command_line(arguments);
  } catch (const UsageError& error) {
    return complain(err, error.what(), exit_local);
  }
  switch (options.command) {
    case Command::help:
      out << help_text(options.help_topic);
      return exit_ok;
    case Command::ports:
      return list_ports(out);
    case Command::identify:
      return identify(options, out, err);
    case Command::flash:
      return flash(options, out, err);
  }
  return exit_local;
}

}  // namespace tarnwick::cli
