// node validate.mjs BOM.cdx.json
// Validates a CycloneDX 1.5 JSON bill of materials with the CycloneDX
// library's strict validator, against the schema that the library ships.
import { readFile } from "node:fs/promises";
import { Spec, Validation } from "@cyclonedx/cyclonedx-library";

const path = process.argv[2];
if (!path) {
  console.error("usage: node validate.mjs BOM.cdx.json");
  process.exit(2);
}
const validator = new Validation.JsonStrictValidator(Spec.Version.v1dot5);
const errors = await validator.validate(await readFile(path, "utf8"));
if (errors !== null) {
  console.error(`${path} is not valid CycloneDX 1.5:`);
  console.error(JSON.stringify(errors, null, 2));
  process.exit(1);
}
console.log(`${path} is valid CycloneDX 1.5`);
