// Host callbacks of a running request, and what a host may call from them.
//
// While a request's callbacks run, the request holds the registry's lock and
// its archive's lock on the calling thread, and that thread waits for the
// callbacks that run on the library's threads. A reader call from inside a
// callback that needed those locks would either wait for itself or, on the
// calling thread, run inside the request and take its buffers. So, inside a
// callback, requests and opens are refused, closes are put off until the
// request ends, and queries answer without taking locks.
#pragma once

#include <functional>
#include <utility>

namespace nebu {

// Marks the calling thread as running a host callback while it lives.
class CallbackScope {
public:
    CallbackScope();
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;
    ~CallbackScope();
};

// Whether the calling thread is inside a host callback of a request.
bool InsideCallback();

// The callback, marking the thread while it runs. An empty callback stays
// one to call: calling it raises std::bad_function_call as before.
template <class... Args>
std::function<void(Args...)> MarkedCallback(std::function<void(Args...)> callback) {
    return [callback = std::move(callback)](Args... args) {
        CallbackScope scope;
        callback(args...);
    };
}

}  // namespace nebu
