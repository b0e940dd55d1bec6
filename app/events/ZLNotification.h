#pragma once

#include <any>
#include <map>
#include <string>

// User info travels as named values of any type; observers ask for the type
// they expect and get nothing when the poster sent something else.
using ZLUserInfo = std::map<std::string, std::any, std::less<>>;

// One named notification. `object` identifies the poster (compared, never
// dereferenced by the center); `objectClassName` names its class, which the
// event logger filters on.
struct ZLNotification
{
    std::string name;
    const void* object = nullptr;
    std::string objectClassName;
    ZLUserInfo userInfo;

    // The value under `key` when it is present and of type T.
    template <typename T> const T* value(std::string_view key) const
    {
        auto found = userInfo.find(key);
        if (found == userInfo.end()) {
            return nullptr;
        }
        return std::any_cast<T>(&found->second);
    }
};
