// node manifests.mjs SCHEMA MANIFEST [SCHEMA MANIFEST]...
// Reads each manifest (YAML, as winget's are, or JSON, as Scoop's is) and
// validates it against its JSON schema with Ajv, strict, and the formats
// the schemas name. Prints, as one JSON object on standard output, each
// manifest as it reads and the schema's complaints about it; exit status 0
// when every one is valid, 1 when any is not, 2 on bad usage.
import { readFile } from "node:fs/promises";
import Ajv from "ajv";
import addFormats from "ajv-formats";
import yaml from "js-yaml";

const pairs = process.argv.slice(2);
if (pairs.length === 0 || pairs.length % 2) {
  console.error("usage: node manifests.mjs SCHEMA MANIFEST [SCHEMA MANIFEST]...");
  process.exit(2);
}
// Strict, but for a required property that the same subschema does not
// define, which Scoop's schema has (its uninstaller's oneOf).
const ajv = new Ajv({ strict: true, strictRequired: false, allowUnionTypes: true,
                      allErrors: true });
addFormats(ajv);
// winget's schemas name the format "long" for a 64-bit integer, which Ajv
// does not know; their minimum and maximum bound it.
ajv.addFormat("long", { type: "number", validate: Number.isInteger });

const documents = {};
const errors = {};
for (let at = 0; at < pairs.length; at += 2) {
  const [schemaPath, path] = [pairs[at], pairs[at + 1]];
  const schema = JSON.parse(await readFile(schemaPath, "utf8"));
  const text = await readFile(path, "utf8");
  let document;
  try {
    document = path.endsWith(".json") ? JSON.parse(text) : yaml.load(text);
  } catch (error) {
    documents[path] = null;
    errors[path] = [`cannot be read: ${error.message}`];
    continue;
  }
  documents[path] = document ?? null;
  const validate = ajv.getSchema(schema.$id) ?? ajv.compile(schema);
  if (!validate(document)) {
    errors[path] = validate.errors.map((error) =>
      `${error.instancePath || "/"} ${error.message} (${error.schemaPath})`);
  }
}
console.log(JSON.stringify({ documents, errors }));
process.exit(Object.keys(errors).length ? 1 : 0);
