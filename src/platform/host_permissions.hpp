#pragma once

// The host's consent interfaces, as privacy.cpp reaches them: microphone authorisation, screen-recording
// access, and the private consent framework behind the run-time loader.

#include "platform/block.hpp"

#include <string>

namespace tandrel::platform {

class HostPermissions {
public:
    virtual ~HostPermissions() = default;

    virtual bool media_type_audio_available() = 0;
    virtual int authorization_status() = 0;
    virtual void request_access(const GrantBlock& completion) = 0;
    virtual bool screen_preflight() = 0;
    virtual bool screen_request() = 0;
    virtual bool dlopen(const std::string& path) = 0;
    virtual bool dlsym(const std::string& name) = 0;
    virtual int tcc_preflight(const std::string& service) = 0;
    virtual void tcc_request(const std::string& service, const GrantBlock& completion) = 0;
};

}  // namespace tandrel::platform
