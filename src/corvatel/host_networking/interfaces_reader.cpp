// The reader of the interfaces file: one pass over the lines of the main
// file, with the lines of every sourced file standing where its source line
// does, as ifupdown reads them.
#include <algorithm>
#include <set>

#include "base/strings.h"
#include "base/validators.h"
#include "corvatel/host_networking/interfaces_file.h"
#include "corvatel/host_networking/interfaces_syntax.h"

namespace corvatel {

namespace {

using ifsyntax::LineKind;
using Role = InterfacesLine::Role;

void AppendLine(std::string& text, std::string_view line) {
  if (!text.empty()) text += '\n';
  text += line;
}

class StanzaParser {
 public:
  StanzaParser(InterfacesConfig& config, std::string main_path, const SourceExpander& expand)
      : config_(config), main_path_(std::move(main_path)), expand_(expand) {}

  void ParseMain(std::string_view text) {
    bool too_long = false;
    std::vector<ifsyntax::LogicalLine> lines = ifsyntax::SplitLines(text, too_long);
    if (too_long) Refuse(0, 0, "a line is longer than 65535 bytes");
    StripHeader(lines);
    seen_files_.insert(main_path_);
    ParseFile("", std::move(lines));
    for (NetIface& iface : config_.interfaces) {
      if (iface.Type.empty()) iface.Type = DetectIfaceType(iface);
    }
  }

  // The contents of each interface's own lines, by name.
  const std::map<std::string, std::vector<std::string>>& OwnContents() const { return own_contents_; }

 private:
  struct Line {
    size_t file;
    size_t index;
  };

  // The header the writer puts on top is not part of the file's own lines:
  // the writer puts it back. So are the blank line after it.
  static void StripHeader(std::vector<ifsyntax::LogicalLine>& lines) {
    size_t end = 0;
    while (end < lines.size() && ifsyntax::IsManagedHeader(lines[end].content)) ++end;
    if (end > 0 && end < lines.size() && TrimSpace(lines[end].content).empty()) ++end;
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(end));
  }

  void ParseFile(const std::string& path, std::vector<ifsyntax::LogicalLine> lines) {
    const size_t file = config_.files.size();
    config_.files.push_back({path, {}});
    contents_.emplace_back();
    for (ifsyntax::LogicalLine& line : lines) {
      config_.files[file].lines.push_back({std::move(line.raw), Role::kOwn, "", line.number});
      contents_[file].push_back(std::move(line.content));
    }
    for (size_t i = 0; i < contents_[file].size(); ++i) ParseLine({file, i});
    run_.clear();
    open_ = -1;
    foreign_ = false;
  }

  void ParseLine(Line at) {
    const std::string& content = contents_[at.file][at.index];
    switch (ifsyntax::Classify(content)) {
      case LineKind::kBlank:
      case LineKind::kComment:
        run_.push_back(at);
        return;
      case LineKind::kMarks:
        Marks(at, content);
        return;
      case LineKind::kIface:
        Iface(at, content);
        return;
      case LineKind::kSource:
        CloseStanza(false);
        if (at.file == 0) Source(content);
        return;
      case LineKind::kMapping:
        CloseStanza(true);
        return;
      case LineKind::kKeyword:
        CloseStanza(false);
        return;
      case LineKind::kOption:
        Option(at, content);
        return;
    }
  }

  // An auto, allow-auto or allow-hotplug line ends the open stanza: an
  // option after it is one ifupdown refuses.
  void Marks(Line at, const std::string& content) {
    std::vector<std::string_view> words = corvatel::Fields(content);
    const bool hotplug = words[0] == "allow-hotplug";
    for (size_t w = 1; w < words.size(); ++w) {
      NetIface& iface = config_.interfaces[FindOrAdd(words[w], at.file)];
      (hotplug ? iface.AllowHotplug : iface.Auto) = true;
    }
    LineAt(at).role = Role::kMarks;
    open_ = -1;
    foreign_ = false;
    run_.push_back(at);
  }

  void Iface(Line at, const std::string& content) {
    std::vector<std::string_view> words = corvatel::Fields(content);
    if (words.size() < 4) {
      Refuse(at.file, LineAt(at).number, "too few parameters for iface line");
      CloseStanza(true);
      return;
    }
    const size_t index = FindOrAdd(words[1], at.file);
    NetIface& iface = config_.interfaces[index];
    if (stanza_seen_.insert(iface.Name).second) iface.SourceFile = config_.files[at.file].path;
    ClaimLeadingLines(iface);
    Own(at, iface.Name);
    open_ = static_cast<int>(index);
    foreign_ = false;
    family_ = std::string(words[2]);
    (family_ == "inet6" ? iface.Method6 : iface.Method) = std::string(words[3]);
    iface.Type = DetectIfaceType(iface);
  }

  void Option(Line at, const std::string& content) {
    if (open_ < 0) {
      if (!foreign_) Refuse(at.file, LineAt(at).number, "misplaced option");
      run_.clear();
      return;
    }
    NetIface& iface = config_.interfaces[open_];
    for (Line inner : run_) {
      const std::string& text = contents_[inner.file][inner.index];
      if (ifsyntax::Classify(text) == LineKind::kComment) AppendLine(iface.Comment, TrimSpace(text));
      Own(inner, iface.Name);
    }
    run_.clear();
    Own(at, iface.Name);
    if (corvatel::Fields(content).size() < 2) Refuse(at.file, LineAt(at).number, "option with empty value");
    ifsyntax::ParseIfaceOption(iface, content, family_);
  }

  // The comment lines, blank lines and auto lines of this interface alone
  // that stand right before its iface line are its own; the first of them
  // that is not blank begins the interface's lines.
  void ClaimLeadingLines(NetIface& iface) {
    size_t begin = run_.size();
    while (begin > 0) {
      const std::string& text = contents_[run_[begin - 1].file][run_[begin - 1].index];
      if (ifsyntax::Classify(text) == LineKind::kMarks) {
        std::vector<std::string_view> words = corvatel::Fields(text);
        if (words.size() != 2 || words[1] != iface.Name) break;
      }
      --begin;
    }
    while (begin < run_.size() &&
           ifsyntax::Classify(contents_[run_[begin].file][run_[begin].index]) == LineKind::kBlank) {
      ++begin;
    }
    std::string pending;
    for (size_t k = begin; k < run_.size(); ++k) {
      const std::string& text = contents_[run_[k].file][run_[k].index];
      const LineKind kind = ifsyntax::Classify(text);
      if (kind == LineKind::kComment) AppendLine(pending, TrimSpace(text));
      if (kind == LineKind::kBlank && !pending.empty()) pending += '\n';
      Own(run_[k], iface.Name);
    }
    std::string_view comment = TrimSpace(pending);
    if (!comment.empty()) AppendLine(iface.Comment, comment);
    run_.clear();
  }

  // A keyword line other than auto and iface: the lines before it stay the
  // file's own. After a mapping line (or an iface line ifupdown refuses),
  // options belong to that stanza, which the records do not hold.
  void CloseStanza(bool foreign) {
    run_.clear();
    open_ = -1;
    foreign_ = foreign;
  }

  void Source(const std::string& content) {
    std::vector<std::string_view> words = corvatel::Fields(content);
    std::string_view keyword = words[0];
    std::string_view argument = TrimSpace(TrimSpace(content).substr(keyword.size()));
    for (auto& [path, text] : expand_(keyword, argument, "")) {
      if (!seen_files_.insert(path).second) {
        Refuse(0, 0, path + " is sourced twice");
        continue;
      }
      bool too_long = false;
      std::vector<ifsyntax::LogicalLine> lines = ifsyntax::SplitLines(text, too_long);
      if (!too_long) ParseFile(path, std::move(lines));
    }
  }

  size_t FindOrAdd(std::string_view name, size_t file) {
    for (size_t k = 0; k < config_.interfaces.size(); ++k) {
      if (config_.interfaces[k].Name == name) return k;
    }
    NetIface iface;
    iface.Name = std::string(name);
    iface.SourceFile = config_.files[file].path;
    config_.interfaces.push_back(std::move(iface));
    return config_.interfaces.size() - 1;
  }

  InterfacesLine& LineAt(Line at) { return config_.files[at.file].lines[at.index]; }

  void Own(Line at, const std::string& name) {
    InterfacesLine& line = LineAt(at);
    line.role = Role::kInterface;
    line.owner = name;
    own_contents_[name].push_back(contents_[at.file][at.index]);
  }

  void Refuse(size_t file, int number, const std::string& why) {
    if (!config_.file_refusal.empty()) return;
    const std::string& path = file == 0 ? main_path_ : config_.files[file].path;
    config_.file_refusal = number > 0 ? path + " line " + std::to_string(number) + ": " + why : path + ": " + why;
  }

  InterfacesConfig& config_;
  const std::string main_path_;
  const SourceExpander& expand_;
  std::vector<std::vector<std::string>> contents_;  // by file, by line
  std::vector<Line> run_;  // comment, blank and auto lines not yet given to an interface
  int open_ = -1;          // the interface whose stanza is open
  bool foreign_ = false;   // a stanza the records do not hold is open
  std::string family_;
  std::set<std::string> stanza_seen_;
  std::set<std::string> seen_files_;
  std::map<std::string, std::vector<std::string>> own_contents_;
};

// Why the records cannot hold an interface as its lines stand: its name is
// one the panel refuses, or its stanzas written anew from the record would
// bring it up differently. Empty when they can.
std::string KeptAsIsReason(const NetIface& iface, const std::vector<std::string>* own) {
  if (!validIfaceName(iface.Name)) return "its name is not one the panel accepts";
  if (own == nullptr) return "";
  std::vector<std::string_view> read(own->begin(), own->end());
  std::vector<std::string> original = ifsyntax::StanzaMeaning(read);
  if (original.empty()) return "";
  const std::string block = ifsyntax::RenderIfaceBlock(iface, false, false);
  std::vector<std::string> written_lines = SplitString(block, '\n');
  std::vector<std::string_view> written(written_lines.begin(), written_lines.end());
  std::vector<std::string> rewritten = ifsyntax::StanzaMeaning(written);
  // An interface without an inet stanza is written with an empty manual
  // one, which ifupdown does nothing for.
  const bool has_inet = std::any_of(original.begin(), original.end(),
                                    [](const std::string& s) { return s.starts_with("inet ") || s == "inet"; });
  if (!has_inet) std::erase(rewritten, std::string("inet manual"));
  if (rewritten == original) return "";
  return "its stanzas hold settings the panel cannot write back unchanged";
}

}  // namespace

InterfacesConfig ParseInterfacesText(std::string_view text, const std::string& main_path,
                                     const SourceExpander& expand) {
  InterfacesConfig config;
  StanzaParser parser(config, main_path, expand);
  parser.ParseMain(text);
  for (const NetIface& iface : config.interfaces) {
    auto own = parser.OwnContents().find(iface.Name);
    std::string reason = KeptAsIsReason(iface, own == parser.OwnContents().end() ? nullptr : &own->second);
    if (!reason.empty()) config.kept_as_is[iface.Name] = std::move(reason);
    config.as_read[iface.Name] = iface;
  }
  return config;
}

}  // namespace corvatel
