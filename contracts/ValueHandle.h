// One reference to a value of the value runtime, released when the handle
// goes; for the values a function creates or must keep alive across a call.
#pragma once

#include <utility>

#include "morrow.h"

class ValueHandle {
public:
    ValueHandle() = default;
    // Takes over a reference the caller holds (from hvCreate, say).
    explicit ValueHandle(HVALUE value) : m_value(value) {}
    ValueHandle(const ValueHandle &) = delete;
    ValueHandle &operator=(const ValueHandle &) = delete;
    ValueHandle(ValueHandle &&other) noexcept : m_value(std::exchange(other.m_value, HVALUE{})) {}
    ValueHandle &operator=(ValueHandle &&other) noexcept
    {
        std::swap(m_value, other.m_value);
        return *this;
    }
    ~ValueHandle()
    {
        if (m_value) hvRelease(m_value);
    }

    // A new value, or an empty handle when the runtime has no room.
    static ValueHandle Create() { return ValueHandle(hvCreate()); }
    // Adds a reference of its own to a value the caller keeps.
    static ValueHandle Use(HVALUE value)
    {
        if (value) hvUse(value);
        return ValueHandle(value);
    }

    HVALUE Get() const { return m_value; }
    explicit operator bool() const { return m_value != HVALUE{}; }
    // Hands the reference over to the caller.
    HVALUE Detach() { return std::exchange(m_value, HVALUE{}); }

private:
    HVALUE m_value{};
};
