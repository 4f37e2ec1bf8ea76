#!/usr/bin/env python3
"""The application manifest each Windows program carries: exactly one, well-formed, with the
UTF-8 active code page, longPathAware and the supported-OS list, so the loader gives the
program UTF-8 as its ANSI code page and long paths.

    manifest_check.py PROGRAM.exe...

Read from the file's bytes: the resource compiler stores the manifest as it is."""

import sys
import xml.etree.ElementTree as ET

ASM1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPAT = "{urn:schemas-microsoft-com:compatibility.v1}"
WS2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
WS2019 = "{http://schemas.microsoft.com/SMI/2019/WindowsSettings}"
WINDOWS_10 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"


def check(path):
    data = open(path, "rb").read()
    starts = [i for i in range(len(data)) if data.startswith(b"<?xml", i)]
    manifests = []
    for start in starts:
        end = data.find(b"</assembly>", start)
        if end >= 0:
            manifests.append(data[start:end + len(b"</assembly>")])
    if len(manifests) != 1:
        return "%d application manifests" % len(manifests)
    root = ET.fromstring(manifests[0])
    if root.tag != ASM1 + "assembly":
        return "the manifest's root is %s" % root.tag
    settings = root.find(ASM3 + "application/" + ASM3 + "windowsSettings")
    if settings is None:
        return "no windowsSettings"
    code_page = settings.find(WS2019 + "activeCodePage")
    if code_page is None or code_page.text != "UTF-8":
        return "the active code page is not UTF-8"
    long_paths = settings.find(WS2016 + "longPathAware")
    if long_paths is None or long_paths.text != "true":
        return "not longPathAware"
    ids = [e.get("Id") for e in root.iter(COMPAT + "supportedOS")]
    if WINDOWS_10 not in ids:
        return "Windows 10 is not among the supported systems: %s" % ids
    return None


failed = False
for program in sys.argv[1:]:
    why = check(program)
    if why:
        print("FAIL: %s: %s" % (program, why), file=sys.stderr)
        failed = True
if failed:
    sys.exit(1)
print("manifests: UTF-8 code page, long paths and the supported systems in %d programs"
      % len(sys.argv[1:]))
