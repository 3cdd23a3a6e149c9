// Build-time tool: writes the C++ source that holds the console's file tree
// `frontendFS` (src/web/frontend_fs.h).
//
//   embed_files OUTPUT MANIFEST
//
// Each MANIFEST line is an embedded path and one or more source files,
// separated by tabs; the sources are joined with a line feed between them
// (so that two minified scripts can be served as one file). Every file
// becomes a string literal: printable ASCII as is (but a question mark
// after another, escaped), the rest as three-digit octal escapes, which can
// never swallow the character after them. This keeps the generated source
// close to the files' own size and quick to compile, and needs no assembler
// tricks.
//
// OUTPUT is only rewritten when its content changes, so an unchanged set
// does not recompile.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Entry {
  std::string path;
  std::vector<std::string> sources;
};

[[noreturn]] void Fail(const std::string& message) {
  std::cerr << "embed_files: " << message << "\n";
  std::exit(1);
}

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::string::size_type start = 0;
  while (true) {
    auto tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// Paths end up in C++ string literals and in URLs: keep them plain.
bool PlainPath(const std::string& path) {
  return !path.empty() && std::all_of(path.begin(), path.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '/';
  });
}

std::map<std::string, Entry> ReadManifest(const std::string& manifest_path) {
  std::ifstream in(manifest_path);
  if (!in) Fail("cannot read the manifest " + manifest_path);
  std::map<std::string, Entry> entries;  // sorted by path, as FrontendFS needs
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto fields = SplitTabs(line);
    if (fields.size() < 2) Fail("bad manifest line: " + line);
    if (!PlainPath(fields[0])) Fail("file name not allowed in the console's files: " + fields[0]);
    Entry entry{fields[0], {fields.begin() + 1, fields.end()}};
    if (!entries.emplace(entry.path, entry).second) Fail("path listed twice: " + entry.path);
  }
  if (entries.empty()) Fail("the manifest lists no file");
  return entries;
}

std::string ReadSource(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Fail("cannot read " + path +
         (path.find("/node_modules/") != std::string::npos
              ? " (the browser libraries are missing: run scripts/install-deps.sh)"
              : ""));
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Content(const Entry& entry) {
  std::string content;
  for (size_t i = 0; i < entry.sources.size(); ++i) {
    if (i > 0) content += '\n';
    content += ReadSource(entry.sources[i]);
  }
  return content;
}

// The bytes as adjacent string literals, one source line per ~100 bytes or
// per line of the file.
void WriteLiteral(std::ostream& out, const std::string& bytes) {
  constexpr size_t kLineWidth = 100;
  std::string line = "\"";
  auto flush = [&] {
    out << line << "\"\n";
    line = "\"";
  };
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      line += '\\';
      line += static_cast<char>(c);
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '?' && line.back() == '?') {
      // "??(" and its kind are trigraphs to a compiler that still reads
      // them, and a warning to every other one.
      line += "\\?";
    } else if (c >= 0x20 && c < 0x7f) {
      line += static_cast<char>(c);
    } else {
      char octal[5];
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      line += octal;
    }
    if (c == '\n' || line.size() >= kLineWidth) flush();
  }
  if (line.size() > 1 || bytes.empty()) flush();
}

std::string Generate(const std::map<std::string, Entry>& entries) {
  std::ostringstream out;
  out << "// Generated at build time by cmake/embed_files.cpp from the files that\n"
         "// cmake/frontend.cmake lists. Do not edit.\n"
         "#include \"web/frontend_fs.h\"\n\n"
         "namespace corvatel::web {\nnamespace {\n\n";
  size_t index = 0;
  for (const auto& [path, entry] : entries) {
    out << "// " << path << "\nconstexpr char kFile" << index++ << "[] =\n";
    WriteLiteral(out, Content(entry));
    out << ";\n\n";
  }
  out << "constexpr EmbeddedFile kFiles[] = {\n";
  index = 0;
  for (const auto& [path, entry] : entries) {
    out << "    {\"" << path << "\", {kFile" << index << ", sizeof kFile" << index << " - 1}},\n";
    ++index;
  }
  out << "};\n\n}  // namespace\n\n"
         "constinit const FrontendFS frontendFS(kFiles);\n\n"
         "}  // namespace corvatel::web\n";
  return out.str();
}

bool SameContent(const std::string& path, const std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string old{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return old == content;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) Fail("usage: embed_files OUTPUT MANIFEST");
  const std::string output = argv[1];
  const std::string source = Generate(ReadManifest(argv[2]));
  if (SameContent(output, source)) return 0;
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << source;
  out.close();
  if (!out) Fail("cannot write " + output);
  return 0;
}
