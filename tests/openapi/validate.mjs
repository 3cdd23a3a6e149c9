// Validates the API reference document in the file named by the first
// argument as OpenAPI 3.0.3: the document's structure against the
// OpenAPI 3.0.3 schema, and every reference resolved.
import { readFile } from "node:fs/promises";
import SwaggerParser from "@apidevtools/swagger-parser";

const path = process.argv[2];
if (!path) {
  console.error("usage: node validate.mjs DOCUMENT.json");
  process.exit(2);
}

try {
  const document = JSON.parse(await readFile(path, "utf8"));
  if (document.openapi !== "3.0.3") {
    throw new Error(`"openapi" is ${JSON.stringify(document.openapi)}, not "3.0.3"`);
  }
  const paths = Object.keys(document.paths ?? {}).length;
  // The validator resolves references in place; it gets a copy so the counts
  // above stay about the document as served.
  await SwaggerParser.validate(structuredClone(document));
  console.log(`${path}: valid OpenAPI 3.0.3, ${paths} paths`);
} catch (error) {
  console.error(`${path}: ${error.message}`);
  process.exit(1);
}
