// OnceCallback: a callback that runs at most once, by type. Move-only;
// running it consumes it (`std::move(callback)(args…)`), and a caller that
// decides it will never run says so with `std::move(callback).dismiss()`.
//
// In debug and sanitizer builds a misuse ends the process with a message:
// running it a second time (or after it was moved from or dismissed), and
// destroying or overwriting it while it still holds a callback that has
// neither run nor been dismissed. Release builds run nothing in those cases.
// BasicOnceCallback<true, …> checks in every build (for tests).
//
// Not synchronised: one thread at a time, like any value; hand it to exactly
// one thread to run.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <type_traits>
#include <utility>

#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kOnceCallbackChecks = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kOnceCallbackChecks = true;
#else
inline constexpr bool kOnceCallbackChecks = false;
#endif
#else
inline constexpr bool kOnceCallbackChecks = false;
#endif

namespace once_callback_detail {
[[noreturn]] inline void misused(const char* what) {
  std::fprintf(stderr, "OnceCallback misused: %s\n", what);
  std::fflush(stderr);
  std::abort();
}
}  // namespace once_callback_detail

template <bool Checked, typename Signature>
class BasicOnceCallback;

template <bool Checked, typename... Args>
class BasicOnceCallback<Checked, void(Args...)> {
 public:
  BasicOnceCallback() = default;

  template <typename F,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, BasicOnceCallback> &&
                                        std::is_invocable_v<std::decay_t<F>&, Args...>>>
  BasicOnceCallback(F&& callable)  // NOLINT(google-explicit-constructor): takes any lambda
      : callable_(std::make_unique<Holder<std::decay_t<F>>>(std::forward<F>(callable))) {}

  BasicOnceCallback(BasicOnceCallback&& other) noexcept
      : callable_(std::move(other.callable_)), spent_(std::exchange(other.spent_, true)) {}

  BasicOnceCallback& operator=(BasicOnceCallback&& other) noexcept {
    if (this != &other) {
      checkNothingPending("overwritten before it ran");
      callable_ = std::move(other.callable_);
      spent_ = std::exchange(other.spent_, true);
    }
    return *this;
  }

  BasicOnceCallback(const BasicOnceCallback&) = delete;
  BasicOnceCallback& operator=(const BasicOnceCallback&) = delete;

  ~BasicOnceCallback() { checkNothingPending("destroyed without having run"); }

  // Whether it still holds a callback to run.
  explicit operator bool() const { return callable_ != nullptr; }

  // Runs the callback and lets go of it (before returning, whatever the
  // callback does).
  void operator()(Args... args) && {
    if (!callable_) {
      if constexpr (Checked)
        once_callback_detail::misused(spent_ ? "run a second time" : "run while empty");
      return;
    }
    std::unique_ptr<Callable> callable = std::move(callable_);
    spent_ = true;
    callable->call(std::forward<Args>(args)...);
  }

  // Lets go of the callback without running it.
  void dismiss() && {
    callable_.reset();
    spent_ = true;
  }

 private:
  struct Callable {
    virtual ~Callable() = default;
    virtual void call(Args... args) = 0;
  };
  template <typename F>
  struct Holder final : Callable {
    template <typename G>
    explicit Holder(G&& g) : f(std::forward<G>(g)) {}
    void call(Args... args) override { f(std::forward<Args>(args)...); }
    F f;
  };

  void checkNothingPending(const char* what) const {
    if constexpr (Checked) {
      if (callable_)
        once_callback_detail::misused(what);
    }
  }

  std::unique_ptr<Callable> callable_;
  bool spent_ = false;  // it has run, been dismissed or been moved from
};

template <typename Signature>
using OnceCallback = BasicOnceCallback<kOnceCallbackChecks, Signature>;
