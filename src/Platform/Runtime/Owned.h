#pragma once

#include <memory>

template <auto Release>
struct Releaser {
    void operator()(auto* object) const { Release(object); }
};

// Owns an object of a C library: Owned<SSL, SSL_free>.
template <typename T, auto Release>
using Owned = std::unique_ptr<T, Releaser<Release>>;
