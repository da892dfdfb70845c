// One process-wide instance of a class, made on first use and destroyed at exit.
#pragma once

namespace quillar {

// Singleton<T>::instance() makes the one T on first use (thread-safe) and returns it on every
// later call. T declares Singleton<T> a friend and keeps its constructor private.
template <typename T> class Singleton {
  public:
    static T& instance() {
        static T object;
        return object;
    }
    Singleton() = delete;
};

} // namespace quillar
