#pragma once

#include "runtime/THBytes.h"

#include <nlohmann/json.hpp>

// What the THTP server publishes about the local user: the profile document
// ("/profile": "profile", "modified", "devices"), the profile public key
// ("/profile/public.der", DER) and the picture ("/profile/thumbnail.png",
// empty when there is none). Called on the loop thread.
class ZLTHTPProfileSource
{
public:
    virtual ~ZLTHTPProfileSource() = default;
    virtual nlohmann::json sharedProfile() = 0;
    virtual THBytes profilePublicKey() = 0;
    virtual THBytes thumbnail() = 0;
};
