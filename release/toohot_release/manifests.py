"""Writes the manifests that winget and Scoop install the release's zip
from: winget's set (version, installer and defaultLocale) and Scoop's
toohot.json, each with the zip's own SHA-256. Their URLs all lie below the
home page, and their version is the release's.
"""

import json
import re

from . import bom, hashes, project

ALIAS = "toohot"
DESCRIPTION = "Asks the temperature out and tells whether it is too hot to go outside"
# The licence's own page: the release holds the text only inside the zip.
LICENCE = "MIT"
LICENCE_URL = "https://spdx.org/licenses/MIT.html"
LOCALE = "en-US"


def scalar(value):
    # Double-quoted YAML takes JSON's escapes: no value is read as a number,
    # a boolean or YAML syntax, whatever it holds.
    return json.dumps(value, ensure_ascii=False)


def yaml_lines(mapping, indent=""):
    """The block YAML of a mapping whose values are strings or lists of
    such mappings."""
    lines = []
    for key, value in mapping.items():
        if isinstance(value, list):
            lines.append(f"{indent}{key}:")
            for item in value:
                nested = yaml_lines(item, indent + "  ")
                lines.append(f"{indent}- {nested[0].lstrip()}")
                lines += nested[1:]
        else:
            lines.append(f"{indent}{key}: {scalar(value)}")
    return lines


def yaml_text(kind, mapping):
    schema = f"https://aka.ms/winget-manifest.{kind}.{project.WINGET_SCHEMA}.schema.json"
    return "\n".join([f"# yaml-language-server: $schema={schema}", "",
                      *yaml_lines(mapping), ""])


def winget(release, homepage, maintainer, zip_name, digest):
    """The text of each file of winget's set, by ManifestType."""
    first = {"PackageIdentifier": project.WINGET_ID, "PackageVersion": release}
    last = {"ManifestVersion": project.WINGET_SCHEMA}
    nested = f"{project.top_folder(zip_name)}\\{project.windows().binary}"
    return {
        "version": {**first, "DefaultLocale": LOCALE, "ManifestType": "version", **last},
        "installer": {**first, "InstallerType": "zip", "NestedInstallerType": "portable",
                      "NestedInstallerFiles": [{"RelativeFilePath": nested,
                                                "PortableCommandAlias": ALIAS}],
                      "Installers": [{"Architecture": "x64",
                                      "InstallerUrl": project.downloads(homepage, release)
                                      + zip_name,
                                      "InstallerSha256": digest.upper()}],
                      "ManifestType": "installer", **last},
        "defaultLocale": {**first, "PackageLocale": LOCALE,
                          "Publisher": bom.contact(maintainer)["name"], "PublisherUrl": homepage,
                          "PackageName": "toohot", "PackageUrl": homepage, "License": LICENCE,
                          "LicenseUrl": LICENCE_URL, "ShortDescription": DESCRIPTION,
                          "Moniker": ALIAS, "ManifestType": "defaultLocale", **last},
    }


# A release's identity as Scoop's checkver finds it: a version, and a
# rebuild's mark and number where it is one.
VERSION_REGEX = rf"([\d.]+(?:{re.escape(project.REBUILD_MARK)}\d+)?)"


def scoop(release, homepage, zip_name, digest):
    """Scoop's manifest; checkver finds a newer version in the list of
    releases, and autoupdate takes its zip and the hash of its SHA256SUMS:
    the zip of the same kind as the one it names, signed or not."""
    signed = zip_name == project.signed_zip(release)
    pattern = project.signed_zip("$version") if signed else \
        project.windows_zip("$version")
    versions = project.downloads(homepage, "$version").rsplit("$version", 1)[0]
    return {
        "version": release,
        "description": DESCRIPTION,
        "homepage": homepage,
        "license": {"identifier": LICENCE, "url": LICENCE_URL},
        "url": project.downloads(homepage, release) + zip_name,
        "hash": digest,
        "extract_dir": project.top_folder(zip_name),
        "bin": project.windows().binary,
        "checkver": {"url": versions,
                     "regex": pattern.replace(".", r"\.").replace("$version", VERSION_REGEX)},
        "autoupdate": {"url": project.downloads(homepage, "$version") + pattern,
                       "extract_dir": project.top_folder(pattern),
                       "hash": {"url": "$baseurl/SHA256SUMS"}},
    }


def write(dist, release, homepage, maintainer, zip_name=None):
    """Writes the manifests of the zip in dist (the release's, unless
    zip_name names another, as the signed one); their paths."""
    zip_name = zip_name or project.windows_zip(release)
    digest = hashes.of_file(dist / zip_name)
    written = []
    for kind, mapping in winget(release, homepage, maintainer, zip_name, digest).items():
        path = dist / project.winget_manifests()[kind]
        path.write_text(yaml_text(kind, mapping), encoding="utf-8", newline="\n")
        written.append(path)
    path = dist / project.SCOOP_MANIFEST
    path.write_text(json.dumps(scoop(release, homepage, zip_name, digest), indent=4,
                               ensure_ascii=False) + "\n", encoding="utf-8", newline="\n")
    return [*written, path]

