// Writes the API reference document, exactly as GET /api/v1/openapi.json
// serves it, to the file named by the first argument, so that a validator
// outside the program can check it without starting a server.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "web/controllers_api/openapi/openapi.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: dump_openapi OUTPUT.json\n";
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << corvatel::web::openapi::EncodeOpenApiDocument(corvatel::web::openapi::buildOpenAPISpec());
  out.close();
  if (!out) {
    std::cerr << "dump_openapi: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
