#pragma once

#include <memory>

// An owning pointer to an OpenSSL object, released with that object's own
// free function (OpenSSL has one per type, some of which also wipe).
template <auto Free> struct OpenSSLFree
{
    template <typename T> void operator()(T* object) const { Free(object); }
};
template <typename T, auto Free> using OpenSSLPointer = std::unique_ptr<T, OpenSSLFree<Free>>;
