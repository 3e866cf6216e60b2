#!/usr/bin/env python3
"""Random recurrence rules and their dates by python-dateutil, for the
differential test of the add-in's rule reader, pattern writer and the
pattern's own expansion.

Usage: rrule_reference.py SEED COUNT
Prints one case a line: zone, the rule's text (lines joined by "|") and the
first occurrences' local start times (YYYYMMDDTHHMM, space separated), all
tab separated. Zone "Z" is a start given in UTC."""
import datetime
import random
import sys
import zoneinfo

from dateutil import rrule

ZONES = ["Europe/Berlin", "America/New_York", "Australia/Sydney", "Asia/Kolkata", "Pacific/Chatham",
         "America/Sao_Paulo", "Z"]
DAYS = ["MO", "TU", "WE", "TH", "FR", "SA", "SU"]
FIRST = 25  # occurrences compared per rule
HORIZON_YEARS = 50  # and only those before the start's year plus this


def random_rule(rnd):
    freq = rnd.choice(["DAILY", "WEEKLY", "MONTHLY", "YEARLY"])
    parts = ["FREQ=" + freq]
    if rnd.random() < 0.4:
        parts.append("INTERVAL=%d" % rnd.choice([2, 2, 3, 4, 12]))
    end = rnd.random()
    if end < 0.35:
        parts.append("COUNT=%d" % rnd.choice([1, 2, 5, 10, 20, 1000]))
    elif end < 0.6:
        parts.append("UNTIL=@%d" % rnd.randint(0, 1500))  # days after the start, resolved below
    r = rnd.random()
    if r < 0.25:
        days = rnd.sample(DAYS, rnd.randint(1, 3))
        parts.append("BYDAY=" + ",".join(days))
    elif r < 0.45:
        ords = [rnd.choice([1, 2, 3, 4, -1, 5, -2]) for _ in range(rnd.choice([1, 1, 1, 2, 3]))]
        if rnd.random() < 0.5:
            ords = [ords[0]] * len(ords)
        days = rnd.sample(DAYS, len(ords))
        parts.append("BYDAY=" + ",".join("%d%s" % (o, d) for o, d in zip(ords, days)))
    elif r < 0.65:
        parts.append("BYMONTHDAY=" + rnd.choice(["1", "15", "28", "29", "30", "31", "-1", "28,29",
                                                 "28,29,30", "28,29,30,31", "1,15"]))
    monthly = freq in ("MONTHLY", "YEARLY")
    if r >= 0.45 and r < 0.65 and not monthly and rnd.random() < 0.8:
        parts.pop()  # a day of the month seldom goes with a daily or weekly rule
    if rnd.random() < (0.35 if monthly else 0.05):
        parts.append("BYMONTH=%d" % rnd.randint(1, 12))
    if rnd.random() < (0.3 if monthly else 0.03):
        parts.append("BYSETPOS=%d" % rnd.choice([1, 2, 4, -1, 5, -2]))
    if rnd.random() < 0.3:
        parts.append("WKST=" + rnd.choice(DAYS))
    return parts


class _HorizonDatetime:
    """The datetime module as dateutil's rule iterator sees it, with the last
    year it walks to set to the comparison's horizon: a rule with no date
    in that span ends there instead of walking on to year 9999."""

    def __init__(self):
        self.MAXYEAR = datetime.MAXYEAR

    def __getattr__(self, name):
        return getattr(datetime, name)


_HORIZON = _HorizonDatetime()
rrule.datetime = _HORIZON


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    rnd = random.Random(seed)
    for _ in range(count):
        zone = rnd.choice(ZONES)
        year = rnd.randint(2026, 2034)
        if rnd.random() < 0.1:
            start = datetime.datetime(rnd.choice([2028, 2032]), 2, 29, rnd.randint(6, 20), rnd.choice([0, 30]))
        else:
            month = rnd.randint(1, 12)
            last = 31 if month in (1, 3, 5, 7, 8, 10, 12) else 30 if month != 2 else 28
            start = datetime.datetime(year, month, rnd.randint(1, last), rnd.randint(6, 20), rnd.choice([0, 30]))
        parts = random_rule(rnd)
        tz = datetime.timezone.utc if zone == "Z" else zoneinfo.ZoneInfo(zone)
        ref_parts = []
        for i, p in enumerate(parts):
            if p.startswith("UNTIL=@"):
                # The end of a local day, given in UTC as the rule must.
                day = start + datetime.timedelta(days=int(p[7:]))
                local_until = day.replace(hour=23, minute=0)
                utc = local_until.replace(tzinfo=tz).astimezone(datetime.timezone.utc)
                parts[i] = "UNTIL=" + utc.strftime("%Y%m%dT%H%M%SZ")
                ref_parts.append("UNTIL=" + local_until.strftime("%Y%m%dT%H%M%S"))
            else:
                ref_parts.append(p)
        if zone == "Z":
            dtstart = "DTSTART:" + start.strftime("%Y%m%dT%H%M%SZ")
        else:
            dtstart = "DTSTART;TZID=%s:%s" % (zone, start.strftime("%Y%m%dT%H%M%S"))
        text = "|".join([dtstart, "DURATION:PT3600S", "RRULE:" + ";".join(parts)])
        _HORIZON.MAXYEAR = start.year + HORIZON_YEARS
        try:
            rule = rrule.rrulestr(";".join(ref_parts), dtstart=start)
            dates = []
            for d in rule:
                if d.year >= start.year + HORIZON_YEARS:
                    break
                dates.append(d.strftime("%Y%m%dT%H%M"))
                if len(dates) >= FIRST:
                    break
            expected = " ".join(dates)
        except (ValueError, TypeError) as e:
            expected = "INVALID " + str(e).replace("\t", " ")
        print("%s\t%s\t%s" % (zone, text, expected))


if __name__ == "__main__":
    main()
