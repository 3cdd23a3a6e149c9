// The writer of the interfaces file: every line back where it stood, and a
// changed interface written anew in the place of its first stanza.
#include <set>

#include "base/strings.h"
#include "corvatel/host_networking/interfaces_file.h"
#include "corvatel/host_networking/interfaces_syntax.h"
#include "corvatel/host_networking/interfaces_writer.h"

namespace corvatel {

namespace {

using Role = InterfacesLine::Role;

// What ifupdown reads of a line: its continuations joined.
std::string Content(const std::string& raw) {
  // Removes each backslash together with the line feed after it: "auto eth0 \", line feed, "eth1"
  // reads as "auto eth0 eth1". A backslash before anything else is kept.
  std::string content;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '\n') {
      ++i;
      continue;
    }
    content += raw[i];
  }
  return content;
}

// SourceFile is compared by itself because it is not among the JSON fields; without that, moving
// an interface to another file would pass as no change.
bool Same(const NetIface& a, const NetIface& b) {
  return a.SourceFile == b.SourceFile && JsonCodec<NetIface>::Encode(a) == JsonCodec<NetIface>::Encode(b);
}

// Builds the text of one file in a single pass over its lines. It keeps references to the config
// and the file name, and pointers into config.interfaces, so all of these must outlive it
// unchanged.
class FileWriter {
 public:
  FileWriter(const InterfacesConfig& config, const std::string& file) : config_(config), file_(file) {
    for (const NetIface& iface : config.interfaces) current_[iface.Name] = &iface;
    // Goes through all files, not just the one being written: an interface marked in one file must
    // not get a second auto line from its block in another.
    for (const InterfacesFile& each : config.files) {
      for (const InterfacesLine& line : each.lines) {
        if (line.role != Role::kMarks) continue;
        const std::string content = Content(line.raw);
        std::vector<std::string_view> words = corvatel::Fields(content);
        // A marks line has its keyword as its first word, so words[0] exists. Both auto and
        // allow-auto count as auto.
        auto& named = words[0] == "allow-hotplug" ? hotplug_elsewhere_ : auto_elsewhere_;
        for (size_t w = 1; w < words.size(); ++w) named.insert(std::string(words[w]));
      }
    }
  }

  RenderedFile Render() {
    // An empty name means the main file, the one that carries the managed header.
    if (file_.empty()) {
      for (const char* line : ifsyntax::kHeaderLines) text_ += std::string(line) + "\n";
      text_ += "\n";
    }
    for (const InterfacesFile& each : config_.files) {
      if (each.path != file_) continue;
      for (const InterfacesLine& line : each.lines) WriteLine(line);
    }
    // Takes up what had no line to replace: new interfaces and those moved into this file. Must
    // run after the lines, since `written_` tells which blocks already stand in place.
    for (const NetIface& iface : config_.interfaces) {
      if (iface.SourceFile == file_ && Changed(iface.Name) && !written_.contains(iface.Name)) Append(iface);
    }
    // Moves the text out, so Render can be called once per writer.
    return {std::move(text_), touched_};
  }

 private:
  void WriteLine(const InterfacesLine& line) {
    switch (line.role) {
      case Role::kOwn:
        text_ += line.raw + "\n";
        return;
      case Role::kMarks:
        WriteMarks(line);
        return;
      case Role::kInterface: {
        const NetIface* now = Current(line.owner);
        if (now != nullptr && !Changed(line.owner)) {
          text_ += line.raw + "\n";
          return;
        }
        touched_ = true;
        // A deleted or moved interface loses its lines here. For a changed one the first line is
        // replaced by the whole block, and insert() fails for the later lines, which drops them:
        // five old lines give one block.
        if (now == nullptr || now->SourceFile != file_ || !written_.insert(line.owner).second) return;
        text_ += Block(*now);
        return;
      }
    }
  }

  // The names of deleted interfaces and of those no longer marked are taken
  // out; a line left without names goes.
  void WriteMarks(const InterfacesLine& line) {
    const std::string content = Content(line.raw);
    std::vector<std::string_view> words = corvatel::Fields(content);
    const bool hotplug = words[0] == "allow-hotplug";
    std::vector<std::string> kept;
    for (size_t w = 1; w < words.size(); ++w) {
      const NetIface* now = Current(std::string(words[w]));
      if (now != nullptr && (hotplug ? now->AllowHotplug : now->Auto)) kept.emplace_back(words[w]);
    }
    // No name was taken out (the 1 is the keyword), so the raw line goes back with its spacing and
    // continuations. With "auto eth0 eth1" and eth1 deleted, 1 + 1 is not 3, and the line becomes
    // "auto eth0".
    if (kept.size() + 1 == words.size()) {
      text_ += line.raw + "\n";
      return;
    }
    touched_ = true;
    if (!kept.empty()) text_ += std::string(words[0]) + " " + JoinWords(kept) + "\n";
  }

  void Append(const NetIface& iface) {
    touched_ = true;
    // Puts one blank line before the block, unless the text already ends in one, as it does right
    // after the header.
    if (!text_.empty() && !text_.ends_with("\n\n")) text_ += "\n";
    text_ += Block(iface);
  }

  // Leaves out a mark that a separate line already gives. This relies on WriteMarks, which keeps
  // the name on that line as long as the flag is set.
  std::string Block(const NetIface& iface) const {
    return ifsyntax::RenderIfaceBlock(iface, iface.Auto && !auto_elsewhere_.contains(iface.Name),
                                      iface.AllowHotplug && !hotplug_elsewhere_.contains(iface.Name));
  }

  const NetIface* Current(const std::string& name) const {
    auto found = current_.find(name);
    return found == current_.end() ? nullptr : found->second;
  }

  // A new interface, or one that differs from what was read.
  bool Changed(const std::string& name) {
    // The answer is remembered because each line of an interface asks for it and the comparison
    // encodes both records. A deleted interface counts as changed.
    auto known = changed_.find(name);
    if (known != changed_.end()) return known->second;
    auto read = config_.as_read.find(name);
    const NetIface* now = Current(name);
    return changed_[name] = read == config_.as_read.end() || now == nullptr || !Same(*now, read->second);
  }

  const InterfacesConfig& config_;
  const std::string& file_;
  std::map<std::string, const NetIface*> current_;
  std::set<std::string> auto_elsewhere_;     // named by an auto line that is not an interface's own
  std::set<std::string> hotplug_elsewhere_;  // likewise allow-hotplug
  // Names whose block is already in `text_`; guards against writing one twice.
  std::set<std::string> written_;
  std::map<std::string, bool> changed_;
  std::string text_;
  bool touched_ = false;
};

}  // namespace

RenderedFile RenderInterfacesFileText(const InterfacesConfig& config, const std::string& file) {
  return FileWriter(config, file).Render();
}

std::string RenderInterfacesFile(const InterfacesConfig& config, const std::string& file) {
  return RenderInterfacesFileText(config, file).text;
}

// An empty result means the edit may go ahead. A file ifupdown would not read refuses every edit;
// otherwise an interface in kept_as_is refuses when it differs from what was read, so leaving it
// alone does not block changes to others. Only interfaces still in the config are looked at.
std::string EditRefusal(const InterfacesConfig& config) {
  if (!config.file_refusal.empty()) {
    return "Cannot change the interfaces file, ifupdown would not read it: " + config.file_refusal;
  }
  for (const NetIface& iface : config.interfaces) {
    auto reason = config.kept_as_is.find(iface.Name);
    if (reason == config.kept_as_is.end()) continue;
    auto read = config.as_read.find(iface.Name);
    if (read != config.as_read.end() && !Same(iface, read->second)) {
      return "Interface " + iface.Name + " cannot be changed here: " + reason->second;
    }
  }
  return "";
}

}  // namespace corvatel
