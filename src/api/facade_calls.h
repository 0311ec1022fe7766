// How the exported classes forward a call: no member but the constructors
// lets an exception reach the host, which gets the neutral result instead.
#pragma once

#include <type_traits>

namespace nebuapi {

template <class Call>
auto OrNeutral(const std::decay_t<std::invoke_result_t<Call&>>& neutral, Call call) noexcept
    -> std::decay_t<std::invoke_result_t<Call&>> {
    try {
        return call();
    } catch (...) {
        return neutral;
    }
}

}  // namespace nebuapi
