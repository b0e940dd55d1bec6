#pragma once

#include "runtime/THLogSink.h"

// A sink that drops every line: for code that must log somewhere but was
// given no logger (test doubles of a transport).
class THDiscardingLogSink : public THLogSink
{
public:
    void write(int, std::string_view) override { }
};
