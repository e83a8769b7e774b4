// Owners of GLib references: each releases what it holds when it goes, so no
// early return leaks. `adopt` takes a reference the caller already owns (a
// "transfer full" result); `ref` takes a new one (a "transfer none" result).
// Shared by the UI process and the web-process extension; GLib only.
#pragma once

#include <glib-object.h>

#include <string>
#include <string_view>
#include <utility>

#include "support/result.h"

namespace oz {

template <class T, void (*Release)(T*)>
class GOwner {
 public:
  GOwner() = default;
  GOwner(std::nullptr_t) {}
  GOwner(GOwner&& other) noexcept : ptr_(other.release()) {}
  GOwner& operator=(GOwner&& other) noexcept {
    reset(other.release());
    return *this;
  }
  GOwner(const GOwner&) = delete;
  GOwner& operator=(const GOwner&) = delete;
  ~GOwner() { reset(); }

  static GOwner adopt(T* ptr) {
    GOwner owner;
    owner.ptr_ = ptr;
    return owner;
  }

  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  // Gives the reference up, for an API that takes it over.
  [[nodiscard]] T* release() { return std::exchange(ptr_, nullptr); }
  void reset(T* ptr = nullptr) {
    if (T* old = std::exchange(ptr_, ptr)) Release(old);
  }
  // For an out-parameter such as `GError**`: releases what is held first.
  T** out() {
    reset();
    return &ptr_;
  }

 protected:
  T* ptr_ = nullptr;
};

namespace detail {
template <class T>
void unref_as_object(T* object) {
  g_object_unref(object);
}
inline void free_text(char* text) { g_free(text); }
inline void free_strv(char** texts) { g_strfreev(texts); }
}  // namespace detail

// A GObject of any type.
template <class T>
class GObjectPtr : public GOwner<T, detail::unref_as_object<T>> {
  using Base = GOwner<T, detail::unref_as_object<T>>;

 public:
  using Base::Base;
  GObjectPtr(Base&& base) : Base(std::move(base)) {}

  static GObjectPtr adopt(T* ptr) { return GObjectPtr(Base::adopt(ptr)); }
  static GObjectPtr ref(T* ptr) {
    return adopt(ptr != nullptr ? static_cast<T*>(g_object_ref(ptr)) : nullptr);
  }
  // A floating reference (a new GtkWidget, a WebKitUserMessage) made owned.
  static GObjectPtr ref_sink(T* ptr) {
    return adopt(ptr != nullptr ? static_cast<T*>(g_object_ref_sink(ptr)) : nullptr);
  }
};

using GBytesPtr = GOwner<GBytes, g_bytes_unref>;
using GErrorPtr = GOwner<GError, g_error_free>;
using GTextPtr = GOwner<char, detail::free_text>;   // a g_free'd string
using GStrvPtr = GOwner<char*, detail::free_strv>;  // a NULL-ended g_strfreev'd array

// The failure of `what`, with GLib's own text of it when there is one.
inline Error error_of(std::string_view what, const GErrorPtr& error) {
  return Error{std::string(what) + ": " + (error ? error->message : "failed")};
}

}  // namespace oz
