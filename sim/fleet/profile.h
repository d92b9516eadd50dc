// A fleet profile: how the identity of appliance number i is made (MAC and IP from a base plus the
// index, texts from patterns) and which device model it runs, by ratio. Pure functions of the
// profile and the index, so that shards of one profile never share an identity.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fleet {

struct ModelShare {
    std::string name;  // as shown in tables, e.g. RY6400
    unsigned weight = 0;
    std::string text;  // the model file's text
    uint32_t onus = 0;  // ONUs in the model
};

struct Profile {
    std::array<uint8_t, 6> mac_base{0x00, 0x1c, 0x3d, 0x80, 0x00, 0x00};
    uint32_t ip_base = 0x0a140001;  // 10.20.0.1
    std::string serial = "RYF{i:06}";
    std::string name = "OLT-{i:04}";
    std::string description = "Fleet appliance {i} ({model})";
    std::string location = "Site {i:03}";
    std::vector<ModelShare> models;
    std::map<std::string, int> lines;  // the line each key was read from, for the messages
};

struct Identity {
    unsigned index = 0;  // 1-based, over the whole profile (all shards)
    std::array<uint8_t, 6> mac{};
    std::string mac_text, ip, serial, name, description, location;
    const ModelShare* model = nullptr;
};

// Reads a profile file; model paths are relative to the profile's folder. False with `error`.
bool load_profile(const std::string& path, Profile& out, std::string& error);
bool parse_profile(const std::string& text, const std::string& dir, Profile& out, std::string& error);

// Expands {i}, {i:0N} (zero-padded to N digits), {mac}, {ip} and {model}; "{{" is a literal "{".
std::string expand(const std::string& pattern, const Identity& id);

// The model of appliance `index`: a smooth weighted round robin, so that every run of appliances
// follows the ratios as closely as whole numbers allow, whatever the shard.
const ModelShare* model_for(const Profile& p, unsigned index);

Identity identity_for(const Profile& p, unsigned index);

// The model text with the identity's system fields in place, and every ONU MAC given the
// appliance's index in its second and third bytes so that ONUs are unique across the fleet.
std::string stamped_model(const Identity& id);

// True when every system field stamped into the models of appliances `first` to first+count-1
// (from the patterns of `p`) fits the width the virtual OLT's model takes; false with `error`
// naming the profile line, the appliance and the value of the first field that does not.
bool check_stamped_fields(const Profile& p, unsigned first, unsigned count, std::string& error);

// The indices that shard K of M (1-based) starts when each shard runs `per_shard` appliances.
unsigned shard_first(unsigned k, unsigned per_shard);

}  // namespace fleet
