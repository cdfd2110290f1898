#pragma once
// One shape for everything the program opens and must close: a descriptor, a
// Windows handle, a registry key, a GDI object. The owner closes what it holds
// on every way out of a scope; Traits say what "nothing" is and how to close.
//
//   struct Traits {
//     using handle_type = ...;
//     static handle_type invalid();              // what an empty owner holds
//     static bool valid(handle_type);            // false for every "nothing" value
//     static void close(handle_type);            // releases a valid one
//   };
//
// Where closing itself can fail and the caller must hear of it (a file whose
// close reports an error), close returns bool, true on success, and the
// owner's close() hands that answer on.
#include <utility>

namespace tarnwick {

template <class Traits>
class UniqueResource {
 public:
  using handle_type = typename Traits::handle_type;

  UniqueResource() = default;
  explicit UniqueResource(handle_type handle) : handle_(handle) {}
  UniqueResource(UniqueResource&& other) noexcept : handle_(other.release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  ~UniqueResource() { reset(); }

  [[nodiscard]] handle_type get() const { return handle_; }
  // Gives the resource up without closing it.
  handle_type release() { return std::exchange(handle_, Traits::invalid()); }
  [[nodiscard]] bool valid() const { return Traits::valid(handle_); }
  explicit operator bool() const { return valid(); }
  void reset(handle_type handle = Traits::invalid()) {
    if (valid()) Traits::close(handle_);
    handle_ = handle;
  }
  // Closes now, for a caller that reports a failed close; the system's own
  // error (errno, GetLastError) is left as the close set it. The owner is
  // empty afterwards either way: a handle whose close failed is gone all the
  // same. An empty owner has nothing to close and succeeds.
  [[nodiscard]] bool close() {
    if (!valid()) return true;
    return Traits::close(release());
  }
  // For an API that fills in a handle through a pointer: releases what is
  // held and hands out the place for the new one.
  handle_type* out() {
    reset();
    return &handle_;
  }

 private:
  handle_type handle_ = Traits::invalid();
};

}  // namespace tarnwick
