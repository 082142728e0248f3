// node validate.mjs BOM.cdx.json
// Validates a CycloneDX JSON bill of materials with the CycloneDX
// library's strict validator, against the schemas of CycloneDX 1.5 and 1.6
// that the library ships; reads every package URL in it with the package
// URL project's own library: each must parse, and say the name and version
// of its component (a file's, the name of the package it is of, the bill's
// own component), and a Debian one the release of the bill's operating
// system, which scanners choose their data by; and takes every reference
// of its vulnerabilities for a BOM-Link, as the library's model of one
// does, to an element of this bill.
import { readFile } from "node:fs/promises";
import { Models, Spec, Validation } from "@cyclonedx/cyclonedx-library";
import { PackageURL } from "packageurl-js";

const path = process.argv[2];
if (!path) {
  console.error("usage: node validate.mjs BOM.cdx.json");
  process.exit(2);
}
const text = await readFile(path, "utf8");
for (const version of [Spec.Version.v1dot5, Spec.Version.v1dot6]) {
  const errors = await new Validation.JsonStrictValidator(version).validate(text);
  if (errors !== null) {
    console.error(`${path} is not valid CycloneDX ${version}:`);
    console.error(JSON.stringify(errors, null, 2));
    process.exit(1);
  }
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
  ...(bom.formulation ?? []).flatMap((formula) => formula.components ?? []),
])];
const systems = components.filter((component) => component.type === "operating-system")
  .map((component) => `${component.name}-${component.version}`);
// The release's own files, packages or not, are named by their file names:
// their package URLs name toohot.
const released = new Set((bom.components ?? []).filter(
  (component) => ["application", "file"].includes(component.type)));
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
  const name = released.has(component) ? metadata.component?.name : component.name;
  for (const [field, said] of [["name", name], ["version", component.version]]) {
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
const refs = new Set(components.map((component) => component["bom-ref"]));
const own = `urn:cdx:${String(bom.serialNumber).replace(/^urn:uuid:/, "")}/${bom.version}#`;
for (const vulnerability of bom.vulnerabilities ?? []) {
  for (const { ref } of vulnerability.affects ?? []) {
    if (!Models.BomLinkElement.isValid(ref) || !ref.startsWith(own) ||
        !refs.has(decodeURIComponent(ref.slice(own.length)))) {
      wrong.push(`${vulnerability.id} affects ${ref}, which is not a BOM-Link to an element ` +
                 "of this bill");
    }
  }
}
if (wrong.length) {
  console.error(`${path} is valid CycloneDX 1.5 and 1.6, but of its package URLs and ` +
                "BOM-Links:");
  for (const line of wrong) {
    console.error(`  ${line}`);
  }
  process.exit(1);
}
console.log(`${path} is valid CycloneDX 1.5 and 1.6, its ${read} package URLs parse and ` +
            "agree with their components, and its vulnerabilities name what they affect by " +
            "BOM-Links into it");
