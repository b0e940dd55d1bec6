#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The user's own seed groups: one file per group in the data folder's
// "seeds" folder, in the format of the installed groups, so the database
// controller loads them with the others at the next start. Seeds come in
// as the description a seed node prints ({"hashname", "parts", "keys",
// "paths"}) and are checked as strictly as the loader checks them, and
// more: an entry the user pastes must also be reachable.
class ZLSeedGroupEditor
{
public:
    // One checked seed, as its group file holds it.
    struct Entry
    {
        std::string hashname;
        // {"paths", "parts", "keys"}, the paths reduced to the usable ones.
        nlohmann::json description;
    };

    explicit ZLSeedGroupEditor(std::filesystem::path folder);
    // `dataBase`/Zolan Messenger/seeds.
    static std::filesystem::path folderIn(const std::filesystem::path& dataBase);
    const std::filesystem::path& folder() const { return m_folder; }

    // Group names are stored in lower case, since that is how a chosen group
    // is stored; letters, digits, spaces and - _ ' . only, so a name is
    // always a plain file name.
    static std::optional<std::string> groupName(std::string_view text, std::string& error);
    // A pasted description (or one member of a seed file, {hashname: {...}})
    // checked: JSON, the keys match the parts and the hashname, at least one
    // ipv4 path and every ipv4 path a usable address and port.
    static std::optional<Entry> parseDescription(std::string_view text, std::string& error);

    // The own groups, sorted.
    std::vector<std::string> groups() const;
    bool hasGroup(const std::string& name) const;
    // The hashnames of a group's seeds, sorted; nothing for a missing or
    // unreadable group.
    std::optional<std::vector<std::string>> seeds(const std::string& group, std::string& error) const;

    // Makes the group (when new) and adds the seed; the normalised group
    // name, or nothing with `error` the reason (a bad name or description, a
    // seed already in the group, a group file that is not ours to rewrite).
    std::optional<std::string> addSeed(std::string_view group, std::string_view description, std::string& error);
    bool removeSeed(const std::string& group, const std::string& hashname, std::string& error);

private:
    std::filesystem::path fileOf(const std::string& group) const;
    std::optional<nlohmann::json> readGroup(const std::string& group, std::string& error) const;
    bool writeGroup(const std::string& group, const nlohmann::json& seeds, std::string& error);

    std::filesystem::path m_folder;
};
