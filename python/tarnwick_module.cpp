// tarnwick._tarnwick: the C library as Python calls it. Each run goes on the
// caller's thread with the interpreter's lock released, so other threads
// (another board, a watchdog) run meanwhile; the lock is taken back only to
// hand progress to Python and, a few times a second, to let Ctrl-C in. The
// run then ends the way a cancel ends it (the port put back as it was found)
// and the exception is raised once the library has returned.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "tarnwick/tarnwick.h"

namespace py = pybind11;

namespace {

class Canceller {
 public:
  Canceller() : token_(tarnwick_canceller_new()) {
    if (token_ == nullptr) throw std::bad_alloc();
  }
  ~Canceller() { tarnwick_canceller_free(token_); }
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;
  void cancel() { tarnwick_cancel(token_); }
  void reset() { tarnwick_canceller_reset(token_); }
  [[nodiscard]] tarnwick_canceller* token() const { return token_; }

 private:
  tarnwick_canceller* token_;
};

const char* bootloader_name(tarnwick_bootloader kind) {
  switch (kind) {
    case TARNWICK_BOOTLOADER_PLAIN: return "plain";
    case TARNWICK_BOOTLOADER_ENCRYPTED: return "encrypted";
    case TARNWICK_BOOTLOADER_UNKNOWN: break;
  }
  return nullptr;
}

py::object optional_ms(double value) { return value < 0 ? py::none() : py::cast(value); }

const char* stage_name(tarnwick_stage stage) {
  switch (stage) {
    case TARNWICK_STAGE_WAITING: return "waiting";
    case TARNWICK_STAGE_IDENTIFIED: return "identified";
    case TARNWICK_STAGE_PORT_WAITING: return "waiting_for_port";
    case TARNWICK_STAGE_WRITING: break;
  }
  return "writing";
}

// What a run shares with the callbacks the library makes on its thread.
struct Call {
  py::object on_progress;
  // The first Python exception raised meanwhile (Ctrl-C, or one from
  // on_progress); it ends the run and is raised after it.
  std::optional<py::error_already_set> raised;
  Canceller own_cancel;

  static void progress(const tarnwick_progress* progress, void* user) {
    auto& call = *static_cast<Call*>(user);
    if (call.on_progress.is_none() || call.raised) return;
    const py::gil_scoped_acquire gil;
    try {
      py::dict facts;
      facts["stage"] = stage_name(progress->stage);
      facts["bytes"] = progress->bytes_confirmed;
      facts["total"] = progress->bytes_total;
      const char* kind = bootloader_name(progress->bootloader);
      facts["bootloader"] = kind == nullptr ? py::object(py::none()) : py::object(py::str(kind));
      facts["round_trip_ms"] = optional_ms(progress->round_trip_ms);
      call.on_progress(facts);
    } catch (py::error_already_set& error) {
      call.raised = std::move(error);
      call.own_cancel.cancel();
    }
  }

  static int should_stop(void* user) {
    auto& call = *static_cast<Call*>(user);
    if (call.raised) return 1;
    const py::gil_scoped_acquire gil;
    // Runs the Python signal handlers, on the main thread only: Ctrl-C
    // raises KeyboardInterrupt here.
    if (PyErr_CheckSignals() != 0) {
      call.raised = py::error_already_set();
      return 1;
    }
    return 0;
  }
};

tarnwick_options options_from(const py::dict& given, Call& call) {
  tarnwick_options options;
  tarnwick_options_init(&options);
  const auto take = [&given](const char* key, auto& field) {
    if (given.contains(key)) field = given[key].cast<std::remove_reference_t<decltype(field)>>();
  };
  take("baud", options.baud);
  take("timeout_ms", options.timeout_ms);
  take("settle_ms", options.settle_ms);
  take("wait", options.wait);
  take("reset_ms", options.reset_ms);
  take("after_reset", options.after_reset);
  take("base", options.base);
  int reset = options.reset;
  int expect = options.expect;
  int format = options.format;
  take("reset", reset);
  take("expect", expect);
  take("format", format);
  options.reset = static_cast<tarnwick_reset>(reset);
  options.expect = static_cast<tarnwick_bootloader>(expect);
  options.format = static_cast<tarnwick_format>(format);
  options.on_progress = Call::progress;
  options.should_stop = Call::should_stop;
  options.user = &call;
  options.cancel = call.own_cancel.token();
  return options;
}

py::dict result_dict(const tarnwick_result& result) {
  py::dict facts;
  facts["error"] = tarnwick_error_name(result.error);
  facts["message"] = py::str(result.message);
  facts["advice"] = py::str(result.advice);
  const char* kind = bootloader_name(result.bootloader);
  facts["bootloader"] = kind == nullptr ? py::object(py::none()) : py::object(py::str(kind));
  facts["bytes"] = result.bytes;
  facts["crc32"] = result.crc32;
  facts["seconds"] = result.seconds;
  facts["settle_seconds"] = result.settle_seconds;
  facts["waited_seconds"] = result.waited_seconds;
  facts["resends"] = result.resends;
  facts["round_trip_ms"] = optional_ms(result.round_trip_ms);
  facts["partial_image"] = result.partial_image != 0;
  return facts;
}

// Runs `work` with the lock released and a cancel that also follows
// `cancel` (the caller's Cancel, set from another thread).
template <class Work>
py::dict run(const py::dict& given, const py::object& on_progress, const py::object& cancel, Work&& work) {
  Call call;
  call.on_progress = on_progress;
  tarnwick_options options = options_from(given, call);
  // A Cancel of the caller's replaces the run's own; on_progress then ends
  // the run by setting it.
  if (!cancel.is_none()) options.cancel = cancel.cast<Canceller&>().token();
  tarnwick_result result{};
  {
    const py::gil_scoped_release unlocked;
    work(options, result);
  }
  py::dict facts = result_dict(result);
  tarnwick_result_clear(&result);
  if (call.raised) {
    // A run ended by an exception of on_progress leaves the caller's Cancel
    // as it was; the run's own was set.
    call.raised->restore();
    throw py::error_already_set();
  }
  return facts;
}

}  // namespace

PYBIND11_MODULE(_tarnwick, module) {
  module.doc() = "The C library libtarnwick as the tarnwick package calls it";
  module.attr("version") = tarnwick_version();

  py::dict limits;
  limits["baud"] = py::make_tuple(TARNWICK_BAUD_MIN, TARNWICK_BAUD_MAX);
  limits["timeout_ms"] = py::make_tuple(TARNWICK_TIMEOUT_MS_MIN, TARNWICK_TIMEOUT_MS_MAX);
  limits["settle_ms"] = py::make_tuple(TARNWICK_SETTLE_MS_MIN, TARNWICK_SETTLE_MS_MAX);
  limits["reset_ms"] = py::make_tuple(TARNWICK_RESET_MS_MIN, TARNWICK_RESET_MS_MAX);
  limits["base"] = py::make_tuple(0, TARNWICK_BASE_LIMIT - 1);
  module.attr("limits") = limits;

  // The run's defaults, as tarnwick-cli has them, for the signatures of the
  // package's functions.
  tarnwick_options defaults;
  tarnwick_options_init(&defaults);
  py::dict given;
  given["baud"] = defaults.baud;
  given["timeout_ms"] = defaults.timeout_ms;
  given["settle_ms"] = defaults.settle_ms;
  given["reset_ms"] = defaults.reset_ms;
  module.attr("defaults") = given;

  py::class_<Canceller>(module, "Canceller")
      .def(py::init<>())
      .def("cancel", &Canceller::cancel)
      .def("reset", &Canceller::reset);

  module.def("ports", [] {
    py::list found;
    tarnwick_port_list* list = tarnwick_ports();
    if (list == nullptr) throw std::bad_alloc();
    for (std::size_t index = 0; index < tarnwick_port_count(list); ++index) {
      const tarnwick_port& port = *tarnwick_port_at(list, index);
      py::dict facts;
      facts["name"] = port.name;
      facts["usb"] = port.usb != 0;
      facts["usb_id"] = port.usb_id;
      facts["maker"] = port.maker;
      facts["product"] = port.product;
      facts["serial"] = port.serial;
      facts["by_id"] = port.by_id;
      facts["driver"] = port.driver;
      found.append(facts);
    }
    tarnwick_port_list_free(list);
    return found;
  });

  module.def(
      "identify",
      [](const std::string& port, const py::dict& options, const py::object& on_progress, const py::object& cancel) {
        return run(options, on_progress, cancel, [&port](const tarnwick_options& chosen, tarnwick_result& result) {
          tarnwick_identify(port.c_str(), &chosen, &result);
        });
      },
      py::arg("port"), py::arg("options"), py::arg("on_progress") = py::none(), py::arg("cancel") = py::none());

  module.def(
      "flash_file",
      [](const std::string& port, const std::string& path, const py::dict& options, const py::object& on_progress,
         const py::object& cancel) {
        return run(options, on_progress, cancel,
                   [&port, &path](const tarnwick_options& chosen, tarnwick_result& result) {
                     tarnwick_flash_file(port.c_str(), path.c_str(), &chosen, &result);
                   });
      },
      py::arg("port"), py::arg("path"), py::arg("options"), py::arg("on_progress") = py::none(),
      py::arg("cancel") = py::none());

  module.def(
      "flash_image",
      [](const std::string& port, const py::buffer& content, const py::dict& options, const py::object& on_progress,
         const py::object& cancel) {
        // The bytes stay where Python keeps them; the buffer holds them for the run.
        const py::buffer_info bytes = content.request();
        const auto size = static_cast<std::size_t>(bytes.size * bytes.itemsize);
        return run(options, on_progress, cancel,
                   [&port, &bytes, size](const tarnwick_options& chosen, tarnwick_result& result) {
                     tarnwick_flash_image(port.c_str(), bytes.ptr, size, &chosen, &result);
                   });
      },
      py::arg("port"), py::arg("content"), py::arg("options"), py::arg("on_progress") = py::none(),
      py::arg("cancel") = py::none());
}
