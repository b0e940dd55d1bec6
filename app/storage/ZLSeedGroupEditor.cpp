/*
 * Keeps seed groups as JSON files, each an object that maps a hashname to a description. Adding a
 * seed normalises the group name and checks the pasted text, then reads the group file, inserts
 * the entry and writes the whole file back; removing follows the same read, change and write path.
 * No group content is held between calls, so the files are the only state besides the folder path.
 * Reads and edits that fail return an empty optional or false, with the reason in the error
 * string.
 */
#include "ZLSeedGroupEditor.h"

#include "THIdentity.h"
#include "ZLAtomicFile.h"
#include "ZLDataFolder.h"
#include "ZLSeedPeer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxGroupName = 64;
// A seed file is a handful of descriptions; a larger one is not ours.
constexpr std::uintmax_t kMaxGroupFileBytes = 1024 * 1024;

std::string_view trimmed(std::string_view text)
{
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Addresses no seed can be reached on, whatever it printed.
bool unusableAddress(const std::string& ip)
{
    in_addr address {};
    if (inet_pton(AF_INET, ip.c_str(), &address) != 1) {
        return true;
    }
    const std::uint32_t host = ntohl(address.s_addr);
    return host == 0 || host == 0xffffffffu || (host >> 28) == 0xe;
}

} // namespace

ZLSeedGroupEditor::ZLSeedGroupEditor(fs::path folder)
    : m_folder(std::move(folder))
{
}

fs::path ZLSeedGroupEditor::folderIn(const fs::path& dataBase)
{
    return dataBase / std::string(ZLDataFolder::folderName) / "seeds";
}

std::optional<std::string> ZLSeedGroupEditor::groupName(std::string_view text, std::string& error)
{
    text = trimmed(text);
    if (text.empty()) {
        error = "a group needs a name";
        return std::nullopt;
    }
    if (text.size() > kMaxGroupName) {
        error = "a group name has at most " + std::to_string(kMaxGroupName) + " characters";
        return std::nullopt;
    }
    std::string name;
    // Testing byte by byte turns away non-ASCII letters and path separators; fileOf relies on the
    // latter when it joins the name to the folder. For example "  Home Lab " ends as "home lab".
    for (char c : text) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' '
            || c == '-' || c == '_' || c == '\'' || c == '.';
        if (!allowed) {
            error = "a group name holds only letters, digits, spaces and - _ ' .";
            return std::nullopt;
        }
        name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (name.front() == '.') {
        error = "a group name cannot start with a dot";
        return std::nullopt;
    }
    return name;
}

std::optional<ZLSeedGroupEditor::Entry> ZLSeedGroupEditor::parseDescription(std::string_view text, std::string& error)
{
    json parsed = json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded()) {
        error = "the text is not JSON (paste the description the seed printed)";
        return std::nullopt;
    }
    if (!parsed.is_object()) {
        error = "a seed description is a JSON object";
        return std::nullopt;
    }
    // Stays empty when the text names no hashname; it is then computed from the parts, and the
    // comparison in ZLSeedPeer::parse holds by construction.
    std::optional<std::string> given;
    json description = parsed;
    // One member of a seed file: {hashname: description}.
    if (!parsed.contains("parts") && parsed.size() == 1 && parsed.begin().value().is_object()) {
        // The single key is the hashname. An object holding two seeds does not take this branch
        // and fails below for want of "parts".
        given = parsed.begin().key();
        description = parsed.begin().value();
    } else if (auto it = parsed.find("hashname"); it != parsed.end()) {
        if (!it->is_string()) {
            error = "\"hashname\" is not text";
            return std::nullopt;
        }
        given = it->get<std::string>();
    }

    // Looked up before ZLSeedPeer::parse, which repeats the check, because the hashname may first
    // have to be computed from these texts.
    auto parts = description.find("parts");
    if (parts == description.end() || !parts->is_object()) {
        error = "no \"parts\" object";
        return std::nullopt;
    }
    THParts partsMap;
    for (const auto& [id, part] : parts->items()) {
        if (!part.is_string()) {
            error = "part " + id + " is not text";
            return std::nullopt;
        }
        partsMap.emplace(id, part.get<std::string>());
    }
    const std::string hashname = given.value_or(THIdentity::hashnameForParts(partsMap));
    std::string why;
    std::vector<std::string> notes;
    auto seed = ZLSeedPeer::parse(hashname, description, &why, &notes);
    if (!seed) {
        // Matches the message of ZLSeedPeer::parse word for word; if that text changes, the user
        // gets it unreplaced.
        error = why == "the hashname does not match the parts" ? "the hashname is not the one of these keys" : why;
        return std::nullopt;
    }
    // ZLSeedPeer::parse drops a malformed ipv4 path and leaves only a note containing "ipv4". Here
    // such a note refuses the whole entry, so a mistyped port is reported rather than silently
    // lost.
    for (const auto& note : notes) {
        if (note.find("ipv4") != std::string::npos) {
            error = "bad address or port: " + note;
            return std::nullopt;
        }
    }
    json paths = json::array();
    for (const auto& path : seed->paths) {
        if (path.type != "ipv4") {
            continue;
        }
        if (unusableAddress(path.ip)) {
            error = "bad address or port: " + path.ip + " cannot reach a seed";
            return std::nullopt;
        }
        paths.push_back({ { "type", "ipv4" }, { "ip", path.ip }, { "port", path.port } });
    }
    if (paths.empty()) {
        error = "bad address or port: the description has no ipv4 path to reach the seed on";
        return std::nullopt;
    }
    Entry entry;
    entry.hashname = hashname;
    entry.description = { { "paths", paths }, { "parts", *parts }, { "keys", description["keys"] } };
    return entry;
}

// Joins the name as given, without normalising it, so callers pass the form groupName returns:
// "home" leads to home.json, while "Home" names another file on a case-sensitive file system.
fs::path ZLSeedGroupEditor::fileOf(const std::string& group) const
{
    return m_folder / (group + ".json");
}

std::vector<std::string> ZLSeedGroupEditor::groups() const
{
    std::vector<std::string> names;
    std::error_code ec;
    if (!fs::is_directory(m_folder, ec)) {
        return names;
    }
    // A listing error ends the loop, and the names found so far are still returned.
    for (fs::directory_iterator it(m_folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".json" && it->is_regular_file(ec)) {
            names.push_back(it->path().stem().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool ZLSeedGroupEditor::hasGroup(const std::string& name) const
{
    std::error_code ec;
    return fs::is_regular_file(fileOf(name), ec);
}

// A missing file reads as an empty object. That lets addSeed start a new group, makes seeds()
// return an empty list and makes removeSeed report that the seed is not there.
std::optional<json> ZLSeedGroupEditor::readGroup(const std::string& group, std::string& error) const
{
    const fs::path file = fileOf(group);
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        return json::object();
    }
    const auto size = fs::file_size(file, ec);
    if (ec || size > kMaxGroupFileBytes) {
        error = "the group file " + file.string() + " cannot be read";
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // Catches a file that could not be opened. An empty file passes here and is refused by the
    // parse check, as empty text is not JSON.
    if (!in) {
        error = "the group file " + file.string() + " cannot be read";
        return std::nullopt;
    }
    json seeds = json::parse(text.str(), nullptr, false);
    if (seeds.is_discarded() || !seeds.is_object()) {
        // Rewriting it would lose whatever the user put there by hand.
        error = "the group file " + file.string() + " is not a seed group; fix or remove it first";
        return std::nullopt;
    }
    return seeds;
}

// Replaces the whole file, so `seeds` must hold every entry that is to remain, not just the
// changed one.
bool ZLSeedGroupEditor::writeGroup(const std::string& group, const json& seeds, std::string& error)
{
    std::error_code ec;
    fs::create_directories(m_folder, ec);
    if (ec) {
        error = "cannot create the seeds folder " + m_folder.string() + ": " + ec.message();
        return false;
    }
    return ZLAtomicFile::write(fileOf(group), seeds.dump(2) + "\n", 0644, error);
}

std::optional<std::vector<std::string>> ZLSeedGroupEditor::seeds(const std::string& group, std::string& error) const
{
    auto seeds = readGroup(group, error);
    if (!seeds) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (const auto& [hashname, description] : seeds->items()) {
        names.push_back(hashname);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> ZLSeedGroupEditor::addSeed(
    std::string_view group, std::string_view description, std::string& error)
{
    auto name = groupName(group, error);
    if (!name) {
        return std::nullopt;
    }
    auto entry = parseDescription(description, error);
    if (!entry) {
        return std::nullopt;
    }
    auto seeds = readGroup(*name, error);
    if (!seeds) {
        return std::nullopt;
    }
    // An existing entry is left as it is; new paths for the same seed need a removeSeed call
    // first.
    if (seeds->contains(entry->hashname)) {
        error = "this seed is in the group already";
        return std::nullopt;
    }
    (*seeds)[entry->hashname] = entry->description;
    if (!writeGroup(*name, *seeds, error)) {
        return std::nullopt;
    }
    return name;
}

// Removing the last seed leaves a file holding an empty object, so groups() still lists the group.
bool ZLSeedGroupEditor::removeSeed(const std::string& group, const std::string& hashname, std::string& error)
{
    auto seeds = readGroup(group, error);
    if (!seeds) {
        return false;
    }
    if (seeds->erase(hashname) == 0) {
        error = "the seed is not in the group";
        return false;
    }
    return writeGroup(group, *seeds, error);
}
