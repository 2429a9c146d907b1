// A desktop's associations as a test scripts them: the content type of each
// extension, the default opener and the claimants of each type, and which
// changes it refuses; every change asked of it is noted.
#pragma once

#include "shell/QXDefaultPlayer.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

class ScriptedDesktop : public QXDefaultPlayer::Associations {
public:
    static constexpr const char* kSelf = "dev.brimloplayer.BrimloPlayer.desktop";

    std::map<std::string, std::string> types;      // extension -> type
    std::map<std::string, std::string> defaults;   // type -> application
    std::map<std::string, std::vector<std::string>> claims;
    std::set<std::string> refused;                 // types whose change fails
    std::vector<std::string> requests;

    std::optional<std::string> contentType(const std::string& ext, bool) const override {
        auto it = types.find(ext);
        return it == types.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    std::optional<std::string> defaultApplication(const std::string& type) const override {
        auto it = defaults.find(type);
        return it == defaults.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    std::vector<std::string> applicationsClaiming(const std::string& type) const override {
        auto it = claims.find(type);
        return it == claims.end() ? std::vector<std::string>{} : it->second;
    }
    bool setDefaultApplication(const std::string& app, const std::string& type, std::string* error) override {
        requests.push_back(type);
        if (refused.contains(type)) {
            *error = "refused";
            return false;
        }
        defaults[type] = app;
        return true;
    }
    std::string thisApplication() const override { return kSelf; }
};
