#!/usr/bin/env python3
"""Checks the add-in's zone-name table against the tz database (zoneinfo).

Every Windows zone's standing zone must exist; every zone id of the table
must exist and keep the same UTC offsets as its Windows zone's standing zone
every 37 hours from 2025 to 2030; the names users meet (current and old)
must be in the table. Exit status 1 with the differences otherwise."""
import datetime
import functools
import re
import sys
import zoneinfo

text = open(sys.argv[1], encoding="utf-8").read()
rows = lambda name: re.findall(r'\{"([^"]+)", "([^"]+)"\}', text[text.index(name):].split("};")[0])
windows = dict(rows("kWindowsToZone[]"))
zones = dict(rows("kZoneToWindows[]"))


SAMPLES = [datetime.datetime(2025, 1, 1, 11, tzinfo=datetime.timezone.utc) + datetime.timedelta(hours=37 * k)
           for k in range(1400)]


@functools.lru_cache(maxsize=None)
def offsets(zone):
    tz = zoneinfo.ZoneInfo(zone)
    return tuple(t.astimezone(tz).utcoffset() for t in SAMPLES)


problems = []
for w, z in windows.items():
    if zones.get(z) != w:
        problems.append(f"{w}: its zone {z} does not map back to it")
for z, w in zones.items():
    if w not in windows:
        problems.append(f"{z}: unknown Windows zone {w}")
    elif offsets(z) != offsets(windows[w]):
        problems.append(f"{z}: offsets differ from {w} ({windows[w]})")
for z in ["Asia/Kolkata", "Asia/Calcutta", "Pacific/Chatham", "America/Argentina/Buenos_Aires",
          "America/Buenos_Aires", "Europe/Kyiv", "Europe/Kiev", "Asia/Ho_Chi_Minh", "Asia/Saigon", "Etc/UTC",
          "UTC", "Australia/Sydney", "Europe/Berlin", "America/New_York", "America/Sao_Paulo"]:
    if z not in zones:
        problems.append(f"{z}: missing")
print(f"{len(windows)} Windows zones, {len(zones)} zone ids")
print("\n".join(problems))
sys.exit(1 if problems else 0)
