// The round trip of the interfaces file as the editing operations make it,
// checked whole: read the host's files, make one change (or none), write,
// read again, write again. Shared by the unit tests and the fuzz target.
//
// The host's files come from one text: the main file, then after each NUL
// byte one more file, /fz/1, /fz/2, ..., which every source or
// source-directory line brings in, in order. The change is one of
// `RoundTripChange`, on the interface `which` counts to.
#pragma once

#include <fnmatch.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "corvatel/host_networking/interfaces_file.h"
#include "corvatel/host_networking/interfaces_syntax.h"
#include "corvatel/host_networking/interfaces_writer.h"

namespace corvatel::testing {

enum class RoundTripChange { kNone, kMtu, kAuto, kDelete, kAdd, kRoute, kComment, kCount };

class InterfacesRoundTrip {
 public:
  static constexpr const char* kMain = "/fz/interfaces";

  explicit InterfacesRoundTrip(std::string_view input) {
    std::vector<std::string> parts = SplitString(input, '\0');
    main_ = parts[0];
    for (size_t i = 1; i < parts.size(); ++i) sourced_.emplace_back("/fz/" + std::to_string(i), parts[i]);
  }

  // Empty when the round trip keeps its promises, else what broke.
  std::string Check(RoundTripChange change, size_t which) {
    InterfacesConfig read = Parse(main_, sourced_);
    InterfacesConfig changed = read;
    std::string touched = Change(changed, change, which);
    if (!EditRefusal(changed).empty()) {
      // The editing operations write nothing then; the file as read must
      // still go round whole.
      changed = read;
      touched.clear();
    }
    Files first = Write(changed, sourced_);
    if (std::string lost = LostLine(read, first, touched); !lost.empty()) return "first write lost the line: " + lost;

    InterfacesConfig again = Parse(first.main, first.sourced);
    if (std::string differs = DifferentRecord(changed, again, touched); !differs.empty()) {
      return "read back differently: " + differs;
    }
    Files second = Write(again, first.sourced);
    if (second.main != first.main || second.sourced != first.sourced) {
      return "second write differs:\n" + first.main + "\n----\n" + second.main;
    }
    return "";
  }

 private:
  using Sourced = std::vector<std::pair<std::string, std::string>>;
  struct Files {
    std::string main;
    Sourced sourced;  // every file as it stands after the write
  };

  static InterfacesConfig Parse(const std::string& main, const Sourced& sourced) {
    auto expand = [&](std::string_view keyword, std::string_view argument, const std::string&) {
      Sourced files;
      const std::string pattern(argument);
      for (const auto& [path, text] : sourced) {
        const bool match = keyword == "source" ? ::fnmatch(pattern.c_str(), path.c_str(), 0) == 0
                                               : path.rfind('/') == pattern.size() && path.starts_with(pattern);
        if (match) files.emplace_back(path, text);
      }
      return files;
    };
    return ParseInterfacesText(main, kMain, expand);
  }

  // What the writer leaves on disk: a sourced file it does not touch keeps
  // its text.
  static Files Write(const InterfacesConfig& config, const Sourced& before) {
    Files files{RenderInterfacesFile(config, ""), before};
    for (auto& [path, text] : files.sourced) {
      RenderedFile rendered = RenderInterfacesFileText(config, path);
      if (rendered.touched) text = rendered.text;
    }
    return files;
  }

  static NetIface* Nth(InterfacesConfig& config, size_t which) {
    if (config.interfaces.empty()) return nullptr;
    return &config.interfaces[which % config.interfaces.size()];
  }

  // Makes the change; the name of the interface it changed.
  static std::string Change(InterfacesConfig& config, RoundTripChange change, size_t which) {
    if (change == RoundTripChange::kAdd) {
      NetIface added;
      added.Name = "fz9";
      added.Type = "other";
      added.Auto = true;
      added.Method = "static";
      added.Address = "10.9.9.9/24";
      config.interfaces.push_back(added);
      return added.Name;
    }
    NetIface* iface = Nth(config, which);
    if (iface == nullptr || change == RoundTripChange::kNone) return "";
    const std::string name = iface->Name;
    switch (change) {
      case RoundTripChange::kMtu:
        iface->MTU = iface->MTU == 1400 ? 1500 : 1400;
        break;
      case RoundTripChange::kAuto:
        iface->Auto = !iface->Auto;
        break;
      case RoundTripChange::kDelete:
        std::erase_if(config.interfaces, [&](const NetIface& each) { return each.Name == name; });
        break;
      case RoundTripChange::kRoute:
        iface->Routes.push_back({"10.99.0.0/16", "192.0.2.1", "", 0, ""});
        break;
      case RoundTripChange::kComment:
        iface->Comment = "# changed by the round trip";
        break;
      default:
        break;
    }
    return name;
  }

  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines = SplitString(text, '\n');
    if (!text.empty() && text.back() == '\n') lines.pop_back();
    return lines;
  }

  static bool MarksName(std::string raw, const std::string& name) {
    for (size_t at = raw.find("\\\n"); at != std::string::npos; at = raw.find("\\\n", at)) raw.erase(at, 2);
    std::vector<std::string_view> words = corvatel::Fields(raw);
    return std::find(words.begin() + 1, words.end(), name) != words.end();
  }

  // Every line of the files as read that is not the changed interface's own
  // (nor an auto line naming it) stands in the written file, in order.
  static std::string LostLine(const InterfacesConfig& read, const Files& written, const std::string& touched) {
    for (const InterfacesFile& file : read.files) {
      std::string text = written.main;
      for (const auto& [path, each] : written.sourced) {
        if (path == file.path) text = each;
      }
      std::vector<std::string> out = Lines(text);
      size_t at = 0;
      for (const InterfacesLine& line : file.lines) {
        if (!touched.empty() && (line.owner == touched || (line.role == InterfacesLine::Role::kMarks &&
                                                            MarksName(line.raw, touched)))) {
          continue;
        }
        for (const std::string& physical : Lines(line.raw + "\n")) {
          while (at < out.size() && out[at] != physical) ++at;
          if (at == out.size()) return (file.path.empty() ? std::string(kMain) : file.path) + ": " + physical;
          ++at;
        }
      }
    }
    return "";
  }

  static std::vector<std::string> Meaning(const NetIface& iface) {
    std::vector<std::string> lines = SplitString(ifsyntax::RenderIfaceBlock(iface, false, false), '\n');
    return ifsyntax::StanzaMeaning(std::vector<std::string_view>(lines.begin(), lines.end()));
  }

  // Every interface reads back as it was written. The changed one may come
  // back in another form that writes the same lines: a persisted route is
  // read as an up hook too. Comments are left out: a comment line belongs
  // to the interface it stands before, and taking an auto line away can put
  // a comment before another one (LostLine sees that every comment line
  // stays).
  static std::string DifferentRecord(const InterfacesConfig& written, const InterfacesConfig& read,
                                     const std::string& touched) {
    if (written.interfaces.size() != read.interfaces.size()) return "a different number of interfaces";
    for (const NetIface& iface : written.interfaces) {
      auto found = std::find_if(read.interfaces.begin(), read.interfaces.end(),
                                [&](const NetIface& each) { return each.Name == iface.Name; });
      if (found == read.interfaces.end()) return "no interface " + iface.Name;
      if (iface.Name == touched) {
        NetIface expected = iface;
        NetIface actual = *found;
        expected.Comment = actual.Comment = "";
        if (Meaning(expected) != Meaning(actual) || expected.Auto != actual.Auto ||
            expected.AllowHotplug != actual.AllowHotplug || expected.Type != actual.Type) {
          return ifsyntax::RenderIfaceBlock(expected, true, true) + " became " +
                 ifsyntax::RenderIfaceBlock(actual, true, true);
        }
        continue;
      }
      Json expected = JsonCodec<NetIface>::Encode(iface);
      Json actual = JsonCodec<NetIface>::Encode(*found);
      expected.erase("comment");
      actual.erase("comment");
      if (expected != actual) return expected.dump(-1, ' ', false, Json::error_handler_t::replace) + " became " +
                                     actual.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    return "";
  }

  std::string main_;
  Sourced sourced_;
};

}  // namespace corvatel::testing
