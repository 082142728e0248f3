// node validate.mjs BOM.cdx.json
// Validates a CycloneDX 1.5 JSON bill of materials with the CycloneDX
// library's strict validator, against the schema that the library ships,
// and reads every package URL in it with the package URL project's own
// library: each must parse, and say the name and version of its component,
// and a Debian one the release of the bill's operating system, which
// scanners choose their data by.
import { readFile } from "node:fs/promises";
import { Spec, Validation } from "@cyclonedx/cyclonedx-library";
import { PackageURL } from "packageurl-js";

const path = process.argv[2];
if (!path) {
  console.error("usage: node validate.mjs BOM.cdx.json");
  process.exit(2);
}
const text = await readFile(path, "utf8");
const validator = new Validation.JsonStrictValidator(Spec.Version.v1dot5);
const errors = await validator.validate(text);
if (errors !== null) {
  console.error(`${path} is not valid CycloneDX 1.5:`);
  console.error(JSON.stringify(errors, null, 2));
  process.exit(1);
}

function* everyComponent(components = []) {
  for (const component of components) {
    yield component;
    yield* everyComponent(component.components);
  }
}

const bom = JSON.parse(text);
const metadata = bom.metadata ?? {};
const components = [...everyComponent([
  ...(metadata.component ? [metadata.component] : []),
  ...(metadata.tools?.components ?? []),
  ...(bom.components ?? []),
])];
const systems = components.filter((component) => component.type === "operating-system")
  .map((component) => `${component.name}-${component.version}`);
const wrong = [];
let read = 0;
for (const component of components) {
  if (component.purl === undefined) {
    continue;
  }
  let purl;
  try {
    purl = PackageURL.fromString(component.purl);
  } catch (error) {
    wrong.push(`${component.purl} cannot be parsed: ${error.message}`);
    continue;
  }
  read += 1;
  for (const [field, said] of [["name", component.name], ["version", component.version]]) {
    if (purl[field] !== said) {
      wrong.push(`${component.purl} gives the ${field} ${JSON.stringify(purl[field])}, ` +
                 `its component ${JSON.stringify(said)}`);
    }
  }
  const distro = purl.qualifiers?.distro;
  if (purl.type === "deb" && !systems.includes(distro)) {
    wrong.push(`${component.purl} gives the distro ${JSON.stringify(distro)}, the bill's ` +
               `operating system ${JSON.stringify(systems.join(", "))}`);
  }
}
if (wrong.length) {
  console.error(`${path} is valid CycloneDX 1.5, but of its package URLs:`);
  for (const line of wrong) {
    console.error(`  ${line}`);
  }
  process.exit(1);
}
console.log(`${path} is valid CycloneDX 1.5, and its ${read} package URLs parse and agree ` +
            "with their components");
