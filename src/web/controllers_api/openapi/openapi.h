// The API reference document: the OpenAPI 3.0.3 description of the whole
// REST API, served at GET /api/v1/openapi.json to every caller.
//
// The document is constant data. It is assembled from fixed texts on every
// request and owns nothing between requests: no cache, no shared state, no
// lock. Its text is compact JSON with every object's keys in byte order and
// "<", ">", "&" escaped, so the same build always yields the same bytes.
#pragma once

#include <string>
#include <vector>

#include "base/record_codec.h"
#include "web/context.h"
#include "web/controllers_api/api_route.h"

namespace corvatel::web {

// GET /openapi.json, open to every caller, answered by `OpenAPISpec`.
std::vector<ApiRoute> OpenApiDocumentRoutes();

namespace openapi {

// Answers 200 "application/json; charset=utf-8" with the encoded document.
// Never fails.
void OpenAPISpec(Context& c);

// The root object: version, info, server, components (security schemes,
// schemas and the guards' shared answers), the global security requirement,
// the declared tags and paths.
Json buildOpenAPISpec();
// The 19 declared tags, in their fixed order.
Json buildTags();
// The path maps of every area builder, merged in their fixed order; a path
// given by a later builder replaces the earlier path item whole. Throws
// std::logic_error when a route names an operation that no builder
// describes (found when the start-up builds the document once).
Json buildAllPaths();
// The record schemas by name.
Json buildSchemas();

// The served text of `document`: compact, object keys in ascending byte
// order at every level, list order kept, "<", ">", "&" escaped.
std::string EncodeOpenApiDocument(const Json& document);

}  // namespace openapi

}  // namespace corvatel::web
