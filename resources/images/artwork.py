#!/usr/bin/env python3
"""Writes the program's artwork as SVG files and the image manifest.

The SVG files beside this script are its output and are kept in the tree, so a
build needs only rsvg-convert; run this script again after changing a picture
here. One palette and one set of glyphs keep every picture in the same style.

Manifest lines: <kind> <id> <width>x<height> <svg stem> <target> [key=RRGGBB]
  kind   PNG, BITMAP or ICON (the resource type the program asks for)
  target app (compiled into the program) or module (the VmRes resource modules)
  key    a bitmap drawn on this colour where it is transparent (the mask colour
         its users cut out); without it the bitmap keeps its alpha channel
"""
import math
import os

HERE = os.path.dirname(os.path.abspath(__file__))

# ---------------------------------------------------------------- palette
BLUE = "#2F6FD6"
BLUE_L = "#5B9BF0"
BLUE_D = "#1F4FA0"
TEAL = "#1FA39A"
GREEN = "#3BAA5C"
GREEN_D = "#2A7F44"
RED = "#D9534F"
RED_D = "#A93A36"
AMBER = "#F0A030"
AMBER_D = "#B9771A"
FOLDER = "#F4C152"
FOLDER_D = "#C9962B"
FOLDER_L = "#FBDD8E"
INK = "#3B4650"
GREY = "#8A96A3"
GREY_L = "#D5DBE1"
PAPER = "#FFFFFF"
PURPLE = "#7B5EA7"


class Svg:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.defs = []
        self.body = []
        self.n = 0

    def uid(self, prefix):
        self.n += 1
        return f"{prefix}{self.n}"

    def lgrad(self, c1, c2, x1=0, y1=0, x2=0, y2=1):
        gid = self.uid("g")
        self.defs.append(
            f'<linearGradient id="{gid}" x1="{x1}" y1="{y1}" x2="{x2}" y2="{y2}">'
            f'<stop offset="0" stop-color="{c1}"/><stop offset="1" stop-color="{c2}"/></linearGradient>')
        return f"url(#{gid})"

    def rgrad(self, c1, c2, cx=0.5, cy=0.4, r=0.7):
        gid = self.uid("r")
        self.defs.append(
            f'<radialGradient id="{gid}" cx="{cx}" cy="{cy}" r="{r}">'
            f'<stop offset="0" stop-color="{c1}"/><stop offset="1" stop-color="{c2}"/></radialGradient>')
        return f"url(#{gid})"

    def grey_filter(self):
        fid = self.uid("f")
        self.defs.append(
            f'<filter id="{fid}"><feColorMatrix type="saturate" values="0"/></filter>')
        return f"url(#{fid})"

    def add(self, s):
        self.body.append(s)

    def group(self, x, y, s, content, extra=""):
        self.add(f'<g transform="translate({x} {y}) scale({s})" {extra}>{content}</g>')

    def text(self):
        return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{self.w}" height="{self.h}" '
                f'viewBox="0 0 {self.w} {self.h}">'
                f'<defs>{"".join(self.defs)}</defs>{"".join(self.body)}</svg>\n')


# ---------------------------------------------------------------- glyphs on a 16-unit grid
# Each glyph takes the Svg (for gradients) and returns markup in 0..16 units.

def g_folder(d, body=FOLDER, edge=FOLDER_D, light=FOLDER_L):
    return (f'<path d="M1.5 3.5h4.5l1.5 1.5h7v8.5h-13z" fill="{d.lgrad(light, body)}" stroke="{edge}"/>'
            f'<path d="M1.5 6.5h13" stroke="{edge}" stroke-opacity="0.45"/>')


def g_open_folder(d):
    return (f'<path d="M1.5 3.5h4.5l1.5 1.5h6v2" fill="{FOLDER_L}" stroke="{FOLDER_D}"/>'
            f'<path d="M1.5 3.5v10h11l2.5-6.5h-10.5l-2 6" fill="{d.lgrad(FOLDER_L, FOLDER)}" '
            f'stroke="{FOLDER_D}" stroke-linejoin="round"/>')


def g_envelope(d, edge=BLUE):
    return (f'<rect x="1.5" y="3.5" width="13" height="9" rx="1" fill="{d.lgrad(PAPER, "#E6EEF9")}" stroke="{edge}"/>'
            f'<path d="M1.8 4l6.2 5 6.2-5" fill="none" stroke="{edge}" stroke-linejoin="round"/>')


def g_calendar(d):
    return (f'<rect x="2.5" y="3.5" width="11" height="10.5" rx="1" fill="{PAPER}" stroke="{INK}" stroke-opacity="0.7"/>'
            f'<rect x="2.5" y="3.5" width="11" height="3" rx="1" fill="{RED}"/>'
            f'<path d="M5 2v3M11 2v3" stroke="{INK}" stroke-linecap="round"/>'
            f'<g fill="{GREY}"><rect x="4" y="8" width="2" height="1.6"/><rect x="7" y="8" width="2" height="1.6"/>'
            f'<rect x="10" y="8" width="2" height="1.6"/><rect x="4" y="11" width="2" height="1.6"/>'
            f'<rect x="7" y="11" width="2" height="1.6" fill="{BLUE}"/></g>')


def g_contact(d):
    return (f'<rect x="1.5" y="2.5" width="13" height="11" rx="1.5" fill="{d.lgrad(PAPER, "#E4F2F0")}" stroke="{TEAL}"/>'
            f'<circle cx="6" cy="6.6" r="2" fill="{TEAL}"/>'
            f'<path d="M2.8 12.2c0.4-2.2 1.6-3.2 3.2-3.2s2.8 1 3.2 3.2z" fill="{TEAL}"/>'
            f'<path d="M10 6h3M10 8.5h3" stroke="{GREY}" stroke-linecap="round"/>')


def g_tasks(d):
    return (f'<rect x="2.5" y="2.5" width="11" height="12" rx="1" fill="{PAPER}" stroke="{INK}" stroke-opacity="0.7"/>'
            f'<rect x="5.5" y="1.5" width="5" height="2.5" rx="0.8" fill="{GREY_L}" stroke="{GREY}"/>'
            f'<path d="M4.6 9.2l2.2 2.2 4.4-5" fill="none" stroke="{GREEN}" stroke-width="1.8" '
            f'stroke-linecap="round" stroke-linejoin="round"/>')


def g_journal(d):
    return (f'<rect x="3.5" y="1.5" width="10" height="13" rx="1" fill="{d.lgrad("#9A80C4", PURPLE)}" stroke="#5A4280"/>'
            f'<path d="M5.5 1.5v13" stroke="#5A4280"/>'
            f'<rect x="7.5" y="4" width="4.5" height="2.5" rx="0.5" fill="{PAPER}" fill-opacity="0.9"/>')


def g_note(d):
    return (f'<path d="M2.5 2.5h11v7.5l-3.5 3.5h-7.5z" fill="{d.lgrad("#FFF0A8", "#FFDC5E")}" stroke="{AMBER_D}" '
            f'stroke-linejoin="round"/>'
            f'<path d="M13.5 10h-3.5v3.5" fill="#F2C94C" stroke="{AMBER_D}" stroke-linejoin="round"/>'
            f'<path d="M4.5 5.5h7M4.5 7.8h5" stroke="{AMBER_D}" stroke-opacity="0.6" stroke-linecap="round"/>')


def g_tray(d, arrow_colour, up):
    arrow = ("M8 10V3.5M5.3 6.2L8 3.4l2.7 2.8" if up else "M8 2.5V9M5.3 6.3L8 9.1l2.7-2.8")
    return (f'<path d="M1.5 9.5l2-4h2M14.5 9.5l-2-4h-2" fill="none" stroke="{GREY}"/>'
            f'<path d="M1.5 9.5h3.5l1 1.5h4l1-1.5h3.5v4h-13z" fill="{d.lgrad("#F3F6F9", GREY_L)}" stroke="{GREY}"/>'
            f'<path d="{arrow}" fill="none" stroke="{arrow_colour}" stroke-width="1.8" stroke-linecap="round" '
            f'stroke-linejoin="round"/>')


def g_plane(d):
    return (f'<path d="M1.5 7.5l13-5.5-3 11.5-3.8-3.2-2.2 2.7v-3.8z" fill="{d.lgrad(BLUE_L, BLUE)}" '
            f'stroke="{BLUE_D}" stroke-linejoin="round"/>'
            f'<path d="M5.5 9.2l9-7.2" stroke="{PAPER}" stroke-opacity="0.8"/>')


def g_trash(d):
    return (f'<path d="M3.5 4.5h9l-0.8 9.5h-7.4z" fill="{d.lgrad("#E9EDF1", "#B9C2CB")}" stroke="{INK}" '
            f'stroke-opacity="0.75" stroke-linejoin="round"/>'
            f'<path d="M2.5 4.5h11M6.5 4.5v-2h3v2" fill="none" stroke="{INK}" stroke-opacity="0.75"/>'
            f'<path d="M6.5 6.5v5.5M9.5 6.5v5.5" stroke="{GREY}"/>')


def g_draft(d):
    return (f'<path d="M2.5 1.5h7l3 3v10h-10z" fill="{PAPER}" stroke="{GREY}" stroke-linejoin="round"/>'
            f'<path d="M4.5 5.5h4M4.5 7.5h5M4.5 9.5h3" stroke="{GREY_L}" stroke-linecap="round"/>'
            f'<path d="M7 14.2l0.6-2.6 6-6 2 2-6 6z" fill="{AMBER}" stroke="{AMBER_D}" stroke-linejoin="round"/>')


def g_cabinet(d, accent=BLUE):
    return (f'<rect x="2.5" y="1.5" width="11" height="13" rx="1.2" fill="{d.lgrad("#F7F9FB", GREY_L)}" stroke="{INK}" '
            f'stroke-opacity="0.7"/>'
            f'<path d="M2.5 8h11" stroke="{INK}" stroke-opacity="0.5"/>'
            f'<rect x="6" y="4" width="4" height="1.6" rx="0.6" fill="{accent}"/>'
            f'<rect x="6" y="10.4" width="4" height="1.6" rx="0.6" fill="{accent}"/>')


def g_globe(d):
    return (f'<circle cx="8" cy="8" r="6.5" fill="{d.rgrad("#8CE0D6", TEAL)}" stroke="#137A73"/>'
            f'<path d="M1.5 8h13M8 1.5c-3 3.5-3 9.5 0 13M8 1.5c3 3.5 3 9.5 0 13" fill="none" stroke="{PAPER}" '
            f'stroke-opacity="0.85"/>')


def g_magnifier(d, x=0, y=0, s=1):
    return (f'<g transform="translate({x} {y}) scale({s})"><circle cx="6" cy="6" r="4" fill="{PAPER}" '
            f'fill-opacity="0.85" stroke="{INK}" stroke-width="1.6"/>'
            f'<path d="M9 9l4.5 4.5" stroke="{INK}" stroke-width="2.2" stroke-linecap="round"/></g>')


def g_computer16(d, screen1=BLUE_L, screen2=BLUE):
    return (f'<rect x="1.5" y="2.5" width="13" height="9" rx="1" fill="{INK}"/>'
            f'<rect x="2.5" y="3.5" width="11" height="7" fill="{d.lgrad(screen1, screen2)}"/>'
            f'<path d="M6 11.5h4l0.8 2.5h-5.6z" fill="{GREY}"/>'
            f'<rect x="4" y="13.5" width="8" height="1.5" rx="0.5" fill="{INK}"/>')


def badge(d, kind, cx=12, cy=12, r=3.6):
    """A small round badge at the lower right of a 16-unit glyph."""
    colours = {"plus": GREEN, "minus": RED, "edit": AMBER, "lock": INK, "error": RED,
               "warn": AMBER, "question": BLUE, "link": TEAL, "x": RED}
    c = colours[kind]
    inner = {
        "plus": f'<path d="M{cx-2} {cy}h4M{cx} {cy-2}v4" stroke="{PAPER}" stroke-width="1.4" stroke-linecap="round"/>',
        "minus": f'<path d="M{cx-2} {cy}h4" stroke="{PAPER}" stroke-width="1.4" stroke-linecap="round"/>',
        "edit": f'<path d="M{cx-1.8} {cy+1.8}l0.4-1.5 2.4-2.4 1.1 1.1-2.4 2.4z" fill="{PAPER}"/>',
        "lock": (f'<rect x="{cx-1.8}" y="{cy-0.6}" width="3.6" height="2.6" rx="0.4" fill="{PAPER}"/>'
                 f'<path d="M{cx-1} {cy-0.6}v-0.8a1 1 0 0 1 2 0v0.8" fill="none" stroke="{PAPER}" stroke-width="0.8"/>'),
        "error": f'<path d="M{cx-1.5} {cy-1.5}l3 3M{cx+1.5} {cy-1.5}l-3 3" stroke="{PAPER}" stroke-width="1.3" stroke-linecap="round"/>',
        "x": f'<path d="M{cx-1.5} {cy-1.5}l3 3M{cx+1.5} {cy-1.5}l-3 3" stroke="{PAPER}" stroke-width="1.3" stroke-linecap="round"/>',
        "warn": (f'<path d="M{cx} {cy-2}v2.3" stroke="{PAPER}" stroke-width="1.3" stroke-linecap="round"/>'
                 f'<circle cx="{cx}" cy="{cy+1.7}" r="0.7" fill="{PAPER}"/>'),
        "question": (f'<path d="M{cx-1.2} {cy-1.1}a1.3 1.3 0 1 1 1.6 1.3v0.6" fill="none" stroke="{PAPER}" '
                     f'stroke-width="1.1" stroke-linecap="round"/><circle cx="{cx+0.4}" cy="{cy+2}" r="0.6" fill="{PAPER}"/>'),
        "link": (f'<path d="M{cx-1.8} {cy+0.8}h1.2M{cx+0.6} {cy-0.8}h1.2M{cx-1.2} {cy-0.8}h2.4v1.6h-2.4z" '
                 f'fill="none" stroke="{PAPER}" stroke-width="0.9"/>'),
    }[kind]
    return f'<circle cx="{cx}" cy="{cy}" r="{r}" fill="{c}" stroke="{PAPER}" stroke-width="0.8"/>{inner}'


def arc_arrow(cx, cy, r, a0, a1, colour, width, head):
    """An arc from angle a0 to a1 (degrees, clockwise on screen) ending in an arrow head."""
    def pt(a, rr=r):
        t = math.radians(a)
        return cx + rr * math.cos(t), cy + rr * math.sin(t)
    x0, y0 = pt(a0)
    # stop the stroke short of the tip so the head covers its end
    stop = a1 - math.degrees(head * 0.6 / r)
    x1, y1 = pt(stop)
    large = 1 if (stop - a0) % 360 > 180 else 0
    tip = pt(a1)
    back = a1 - math.degrees(head * 1.1 / r)
    o1 = pt(back, r + head * 0.75)
    o2 = pt(back, r - head * 0.75)
    return (f'<path d="M{x0:.2f} {y0:.2f}A{r} {r} 0 {large} 1 {x1:.2f} {y1:.2f}" fill="none" stroke="{colour}" '
            f'stroke-width="{width}" stroke-linecap="round"/>'
            f'<path d="M{tip[0]:.2f} {tip[1]:.2f}L{o1[0]:.2f} {o1[1]:.2f}L{o2[0]:.2f} {o2[1]:.2f}z" fill="{colour}" '
            f'stroke="{colour}" stroke-width="{width*0.35:.2f}" stroke-linejoin="round"/>')


def sync_arrows(cx, cy, r, colour, width, head, rot=0):
    return (arc_arrow(cx, cy, r, 200 + rot, 340 + rot, colour, width, head) +
            arc_arrow(cx, cy, r, 20 + rot, 160 + rot, colour, width, head))


# ---------------------------------------------------------------- larger motifs

def emblem(d, size, grey=False, rot=0, star=False):
    """The program's emblem: a rounded tile with two turning arrows around a link."""
    top, bottom = ("#B4BCC5", "#7D8894") if grey else (BLUE_L, BLUE_D)
    s = size / 64.0
    out = (f'<g transform="scale({s})">'
           f'<rect x="3" y="3" width="58" height="58" rx="14" fill="{d.lgrad(top, bottom)}"/>'
           f'<rect x="3.5" y="3.5" width="57" height="28" rx="13.5" fill="{PAPER}" fill-opacity="0.12"/>'
           + sync_arrows(32, 32, 17, PAPER, 5, 7, rot) +
           f'<rect x="18" y="27.5" width="16" height="9" rx="4.5" fill="none" stroke="{PAPER}" stroke-width="3"/>'
           f'<rect x="30" y="27.5" width="16" height="9" rx="4.5" fill="none" stroke="{PAPER}" stroke-width="3"/>')
    if star:
        out += (f'<path d="M50 40l2.6 5.6 6.1 0.7-4.5 4.2 1.2 6-5.4-3-5.4 3 1.2-6-4.5-4.2 6.1-0.7z" fill="{AMBER}" '
                f'stroke="{PAPER}" stroke-width="1.5" stroke-linejoin="round"/>')
    return out + "</g>"


def monitor(d, x, y, w, h, screen=(BLUE_L, BLUE), accent=None, dim=False):
    """A desktop computer drawn into the box (x, y, w, h)."""
    sw, sh = w, h * 0.72
    bez = max(2.0, w * 0.05)
    out = (f'<rect x="{x}" y="{y}" width="{sw}" height="{sh}" rx="{bez*1.2:.1f}" fill="{d.lgrad("#4A5661", "#2C353D")}"/>'
           f'<rect x="{x+bez}" y="{y+bez}" width="{sw-2*bez}" height="{sh-2*bez}" rx="{bez*0.4:.1f}" '
           f'fill="{d.lgrad(screen[0], screen[1], 0, 0, 1, 1)}"/>'
           f'<path d="M{x+bez} {y+bez}h{(sw-2*bez)*0.55:.1f}l-{(sw-2*bez)*0.3:.1f} {sh-2*bez}h-{(sw-2*bez)*0.25:.1f}z" '
           f'fill="{PAPER}" fill-opacity="{0.05 if dim else 0.14}"/>')
    nx, nw = x + w * 0.40, w * 0.20
    out += (f'<path d="M{nx:.1f} {y+sh:.1f}h{nw:.1f}l{w*0.03:.1f} {h*0.17:.1f}h-{nw+w*0.06:.1f}z" fill="{d.lgrad(GREY, "#6E7A86")}"/>'
            f'<rect x="{x+w*0.27:.1f}" y="{y+h*0.89:.1f}" width="{w*0.46:.1f}" height="{h*0.09:.1f}" rx="{h*0.04:.1f}" '
            f'fill="{d.lgrad("#5B6772", "#39434C")}"/>')
    if accent:
        out += f'<rect x="{x+bez}" y="{y+sh-bez-h*0.05:.1f}" width="{sw-2*bez}" height="{h*0.05:.1f}" fill="{accent}"/>'
    return out


def face(d, w, h, scheme, state):
    """Button face for the image buttons: normal, hover or pressed."""
    if scheme == "primary":
        fills = {"normal": ("#F7FAFF", "#DCE9FA"), "hover": ("#FFFFFF", "#CBE0FB"), "pressed": ("#C3D7F2", "#E0EBF9")}
        edges = {"normal": "#6F9BD8", "hover": BLUE, "pressed": BLUE_D}
    else:
        fills = {"normal": ("#FFFFFF", "#E9EDF1"), "hover": ("#FFFFFF", "#E1EAF5"), "pressed": ("#D6DDE4", "#EDF0F3")}
        edges = {"normal": "#AEB7C0", "hover": "#7FA6DA", "pressed": "#7E8A96"}
    f1, f2 = fills[state]
    out = (f'<rect x="0.5" y="0.5" width="{w-1}" height="{h-1}" rx="4" fill="{d.lgrad(f1, f2)}" stroke="{edges[state]}"/>')
    if state != "pressed":
        out += f'<path d="M4 1.5h{w-8}" stroke="{PAPER}" stroke-opacity="0.9"/>'
    else:
        out += f'<path d="M4 1.5h{w-8}" stroke="#000" stroke-opacity="0.08"/>'
    return out


# ---------------------------------------------------------------- the picture set

ITEMS = []  # (kind, id, w, h, stem, target, key)


def pic(kind, rid, w, h, stem, target="app", key=None):
    def deco(fn):
        ITEMS.append((kind, rid, w, h, stem, target, key, fn))
        return fn
    return deco


def simple16(fn_glyph, scale=1.0, extra=None, size=16):
    def draw(d):
        inner = fn_glyph(d)
        if extra:
            inner += extra(d)
        d.group(0, 0, size / 16.0 * scale, inner)
    return draw


FOLDER_BITMAPS = [
    (101, "store_personal", lambda d: g_cabinet(d, BLUE), None, "Personal folders"),
    (102, "store_mailbox", lambda d: g_cabinet(d, TEAL), lambda d: g_envelope(d), "Mailbox"),
    (103, "folder_open", g_open_folder, None, "Open folder"),
    (104, "calendar", g_calendar, None, "Calendar"),
    (105, "contacts", g_contact, None, "Contacts"),
    (106, "deleted", g_trash, None, "Deleted Items"),
    (107, "drafts", g_draft, None, "Drafts"),
    (108, "inbox", lambda d: g_tray(d, BLUE, False), None, "Inbox"),
    (109, "journal", g_journal, None, "Journal"),
    (110, "folder", g_folder, None, "Folder"),
    (111, "notes", g_note, None, "Notes"),
    (112, "outbox", lambda d: g_tray(d, AMBER_D, True), None, "Outbox"),
    (113, "sent", g_plane, None, "Sent Items"),
    (114, "mail", g_envelope, None, "Mail"),
    (115, "tasks", g_tasks, None, "Tasks"),
    (116, "search", g_folder, lambda d: g_magnifier(d, 5, 5, 0.75), "Search folder"),
    (117, "this_pc", lambda d: g_computer16(d, "#7FD39A", GREEN), None, "This computer"),
    (118, "other_pc", lambda d: g_computer16(d, "#F0928F", RED), None, "Other computer"),
    (119, "folder_pair", lambda d: f'<g transform="translate(-1.5 -2) scale(0.8)">{g_folder(d)}</g>'
                                     f'<g transform="translate(4 3) scale(0.8)">{g_folder(d)}</g>', None, "Folder pair"),
    (120, "folder_new", g_folder, lambda d: badge(d, "plus"), "New folder"),
    (121, "folder_removed", g_folder, lambda d: badge(d, "minus"), "Removed folder"),
    (122, "folder_renamed", g_folder, lambda d: badge(d, "edit"), "Renamed folder"),
    (123, "folder_locked", g_folder, lambda d: badge(d, "lock"), "Locked folder"),
    (124, "folder_error", g_folder, lambda d: badge(d, "error"), "Folder with errors"),
    (125, "store", lambda d: g_cabinet(d, GREEN), None, "Message store"),
    (126, "folder_warning", g_folder, lambda d: badge(d, "warn"), "Folder needs attention"),
    (127, "folder_unknown", g_folder, lambda d: badge(d, "question"), "Unknown folder"),
    (128, "folder_linked", g_folder, lambda d: badge(d, "link"), "Paired folder"),
]

for rid, stem, glyph, extra, _name in FOLDER_BITMAPS:
    pic("BITMAP", rid, 16, 16, f"folder_{rid}_{stem}", "module", "00FF00")(simple16(glyph, extra=extra))

# program's own small bitmaps
pic("BITMAP", 182, 16, 16, "bmp_182_computer", key="00FF00")(simple16(g_computer16))


def check_bmp(checked):
    def draw(d):
        w = 36 if checked else 32
        d.add(f'<rect x="8.5" y="8.5" width="15" height="15" rx="3" fill="{d.lgrad(PAPER, "#E8EDF2") if not checked else d.lgrad(BLUE_L, BLUE)}" '
              f'stroke="{"#9AA5B0" if not checked else BLUE_D}"/>')
        if checked:
            d.add(f'<path d="M11.5 16.2l3.3 3.3 6.6-7.6" fill="none" stroke="{PAPER}" stroke-width="2.4" '
                  f'stroke-linecap="round" stroke-linejoin="round"/>')
        _ = w
    return draw


pic("BITMAP", 184, 32, 32, "bmp_184_check_off")(check_bmp(False))
pic("BITMAP", 185, 36, 32, "bmp_185_check_on")(check_bmp(True))


def radio_bmp(checked):
    def draw(d):
        d.add(f'<circle cx="10" cy="10" r="7.5" fill="{d.lgrad(PAPER, "#E8EDF2")}" stroke="{BLUE_D if checked else "#9AA5B0"}"/>')
        if checked:
            d.add(f'<circle cx="10" cy="10" r="4" fill="{d.lgrad(BLUE_L, BLUE)}"/>')
    return draw


pic("BITMAP", 202, 20, 20, "bmp_202_option_off")(radio_bmp(False))
pic("BITMAP", 203, 20, 20, "bmp_203_option_on")(radio_bmp(True))


@pic("BITMAP", 294, 10, 6, "bmp_294_dropdown_arrow")
def _arrow294(d):
    d.add(f'<path d="M1 1h8l-4 4.5z" fill="#5B6772"/>')


def nav_glyph(kind):
    def draw(d):
        c = {"back": INK, "next": BLUE, "finish": GREEN, "close": RED}[kind]
        p = {"back": "M10 3L5 8l5 5M5.5 8h7", "next": "M6 3l5 5-5 5M10.5 8h-7",
             "finish": "M3 8.5l3.5 3.5 6.5-8", "close": "M4 4l8 8M12 4l-8 8"}[kind]
        d.add(f'<path d="{p}" fill="none" stroke="{c}" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"/>')
    return draw


pic("BITMAP", 169, 16, 16, "bmp_169_close")(nav_glyph("close"))
pic("BITMAP", 175, 16, 16, "bmp_175_back")(nav_glyph("back"))
pic("BITMAP", 176, 16, 16, "bmp_176_next")(nav_glyph("next"))
pic("BITMAP", 204, 16, 16, "bmp_204_finish")(nav_glyph("finish"))


@pic("BITMAP", 159, 32, 32, "bmp_159_yes_two_pcs")
def _b159(d):
    d.add(monitor(d, 1, 6, 16, 15))
    d.add(monitor(d, 15, 12, 16, 15, ("#7FD39A", GREEN)))


@pic("BITMAP", 158, 32, 32, "bmp_158_first_install")
def _b158(d):
    d.add(monitor(d, 4, 6, 22, 20))
    d.add(f'<path d="M25 3l1.6 3.4 3.7 0.5-2.7 2.6 0.7 3.7-3.3-1.8-3.3 1.8 0.7-3.7-2.7-2.6 3.7-0.5z" fill="{AMBER}" '
          f'stroke="{PAPER}" stroke-width="0.8" stroke-linejoin="round"/>')


# the transfer animation: eight frames of 65x24, magenta where transparent
@pic("BITMAP", 228, 520, 24, "bmp_228_transfer", key="FF00FF")
def _b228(d):
    for f in range(8):
        x0 = f * 65
        for i in range(6):
            cx = x0 + 8 + i * 9.8
            lit = (i == f % 6) or (i == (f + 5) % 6 and f >= 1)
            strong = i == f % 6
            col = BLUE if strong else (BLUE_L if lit else GREY_L)
            r = 3.6 if strong else 2.8
            d.add(f'<circle cx="{cx:.1f}" cy="12" r="{r}" fill="{col}"/>')


# toolbar: button pictures and state backgrounds
def toolbar_glyphs(d, hot):
    c1, c2 = (BLUE_L, BLUE) if hot else ("#6F9BD8", "#3F6FB6")
    cells = []
    # 0: Sync
    cells.append(f'<circle cx="35" cy="28" r="19" fill="{d.lgrad(c1, c2)}"/>' + sync_arrows(35, 28, 11, PAPER, 3.2, 5))
    # 1: Sync Options: folder pair with a small gear
    cells.append(f'<g transform="translate(15 8) scale(2.2)">{g_folder(d)}</g>' + gear(d, 47, 38, 9, c2))
    # 2: Advanced: sliders
    sl = ""
    for i, (y, k) in enumerate([(16, 0.3), (28, 0.7), (40, 0.45)]):
        sl += (f'<path d="M17 {y}h36" stroke="{GREY}" stroke-width="3" stroke-linecap="round"/>'
               f'<circle cx="{17 + 36 * k:.1f}" cy="{y}" r="5" fill="{d.lgrad(c1, c2)}" stroke="{PAPER}" stroke-width="1.5"/>')
    cells.append(sl)
    # 3: Help
    cells.append(f'<circle cx="35" cy="28" r="19" fill="{d.lgrad("#5FC9A0", TEAL) if hot else d.lgrad("#6CB8AE", "#1B8C84")}"/>'
                 f'<path d="M29 23a6 6 0 1 1 8 5.6c-1.4 0.6-2 1.4-2 3v1.4" fill="none" stroke="{PAPER}" stroke-width="3.6" '
                 f'stroke-linecap="round"/><circle cx="35" cy="39" r="2.4" fill="{PAPER}"/>')
    # 4: spare: information
    cells.append(f'<circle cx="35" cy="28" r="19" fill="{d.lgrad(c1, c2)}"/>'
                 f'<path d="M35 26v11" stroke="{PAPER}" stroke-width="4" stroke-linecap="round"/>'
                 f'<circle cx="35" cy="19" r="2.6" fill="{PAPER}"/>')
    for i, c in enumerate(cells):
        d.add(f'<g transform="translate({i*70} 0)">{c}</g>')


def gear(d, cx, cy, r, colour):
    teeth = ""
    for k in range(8):
        a = k * 45
        teeth += (f'<rect x="{cx - r*0.22:.1f}" y="{cy - r*1.25:.1f}" width="{r*0.44:.1f}" height="{r*0.6:.1f}" rx="{r*0.1:.1f}" '
                  f'fill="{colour}" transform="rotate({a} {cx} {cy})"/>')
    return (teeth + f'<circle cx="{cx}" cy="{cy}" r="{r*0.9:.1f}" fill="{colour}"/>'
            f'<circle cx="{cx}" cy="{cy}" r="{r*0.38:.1f}" fill="{PAPER}"/>')


pic("BITMAP", 132, 350, 60, "bmp_132_toolbar_hot")(lambda d: toolbar_glyphs(d, True))
pic("BITMAP", 230, 350, 60, "bmp_230_toolbar", key="C0C0C0")(lambda d: toolbar_glyphs(d, False))


def tb_background(w, state, dropdown=False):
    def draw(d):
        h = 104
        if state == "normal":
            d.add(f'<rect width="{w}" height="{h}" fill="{d.lgrad("#FDFEFF", "#EBEFF4")}"/>'
                  f'<path d="M{w-0.5} 14v{h-28}" stroke="#D3D9E0"/>')
        else:
            f1, f2, e = (("#FFFFFF", "#DCEAFB", "#9DBDE6") if state == "hot" else ("#C9DBF3", "#E4EDF9", "#6F97CF"))
            d.add(f'<rect width="{w}" height="{h}" fill="{d.lgrad("#FDFEFF", "#EBEFF4")}"/>'
                  f'<rect x="1.5" y="2.5" width="{w-3}" height="{h-5}" rx="4" fill="{d.lgrad(f1, f2)}" stroke="{e}"/>')
        if dropdown:
            d.add(f'<path d="M{w/2-4:.1f} 49l4 4.5 4-4.5" fill="none" stroke="#5B6772" stroke-width="1.8" '
                  f'stroke-linecap="round" stroke-linejoin="round"/>')
    return draw


for rid, w, st, dd in [(144, 145, "normal", False), (152, 145, "pressed", False), (155, 145, "hot", False),
                       (146, 97, "normal", False), (153, 97, "pressed", False), (156, 97, "hot", False),
                       (145, 23, "normal", True), (154, 23, "pressed", True), (157, 23, "hot", True)]:
    pic("BITMAP", rid, w, 104, f"bmp_{rid}_toolbar_{'drop' if dd else ('wide' if w == 145 else 'narrow')}_{st}",
        key=None)(tb_background(w, st, dd))


# image-button faces
BUTTONS = [
    # ids (normal, hover, pressed), size, scheme, stem
    ((244, 247, 167), 230, 64, "neutral", "welcome_button"),
    ((198, 196, 197), 130, 26, "neutral", "view_button"),
    ((252, 200, 201), 90, 26, "neutral", "nav_back_button"),
    ((246, 249, 250), 90, 26, "primary", "nav_next_button"),
    ((262, 260, 261), 80, 26, "neutral", "dialog_button"),
    ((266, 264, 265), 130, 26, "primary", "test_button"),
]
for ids, w, h, scheme, stem in BUTTONS:
    for rid, state in zip(ids, ("normal", "hover", "pressed")):
        pic("PNG", rid, w, h, f"png_{rid}_{stem}_{state}")(
            (lambda w, h, scheme, state: lambda d: d.add(face(d, w, h, scheme, state)))(w, h, scheme, state))


def close_button(d):
    d.add(f'<circle cx="8" cy="8" r="7" fill="{d.lgrad("#F4F6F8", "#DDE2E7")}" stroke="#A7B1BB"/>'
          f'<path d="M5.5 5.5l5 5M10.5 5.5l-5 5" stroke="#5B6772" stroke-width="1.6" stroke-linecap="round"/>')


pic("PNG", 240, 16, 16, "png_240_popup_close")(close_button)
pic("PNG", 258, 16, 16, "png_258_about_close")(close_button)


@pic("PNG", 207, 16, 16, "png_207_step_reached")
def _p207(d):
    d.add(f'<circle cx="8" cy="8" r="7" fill="{d.lgrad(BLUE_L, BLUE)}" stroke="{BLUE_D}"/>'
          f'<path d="M4.8 8.3l2.2 2.2 4.2-4.7" fill="none" stroke="{PAPER}" stroke-width="1.8" stroke-linecap="round" '
          f'stroke-linejoin="round"/>')


@pic("PNG", 208, 16, 16, "png_208_step_pending")
def _p208(d):
    d.add(f'<circle cx="8" cy="8" r="6.5" fill="{PAPER}" stroke="#AEB7C0" stroke-width="1.5"/>'
          f'<circle cx="8" cy="8" r="2" fill="#C9D0D7"/>')


pic("PNG", 209, 82, 81, "png_209_header_emblem")(lambda d: d.add(
    f'<g transform="translate(4 3)">{emblem(d, 75)}</g>'))


def header_icon(content_fn):
    def draw(d):
        d.add(f'<circle cx="24" cy="24" r="22" fill="{d.rgrad("#FFFFFF", "#E3ECF7", 0.5, 0.35, 0.75)}" stroke="#C5D3E4"/>')
        content_fn(d)
    return draw


pic("PNG", 213, 48, 48, "png_213_header_welcome")(header_icon(lambda d: (
    d.add(monitor(d, 11, 11, 26, 24)),
    d.add(f'<path d="M36 6l2.1 4.5 4.9 0.6-3.6 3.4 0.9 4.9-4.3-2.4-4.3 2.4 0.9-4.9-3.6-3.4 4.9-0.6z" fill="{AMBER}" '
          f'stroke="{PAPER}" stroke-linejoin="round"/>'))))
pic("PNG", 210, 48, 48, "png_210_header_remote")(header_icon(lambda d: (
    d.add(monitor(d, 6, 12, 19, 18)), d.add(monitor(d, 23, 18, 19, 18, ("#7FD39A", GREEN))),
    d.add(g_magnifier(d, 27, 4, 1.1)))))
pic("PNG", 211, 48, 48, "png_211_header_folders")(header_icon(lambda d: (
    d.group(8, 7, 1.7, g_folder(d)), d.group(16, 16, 1.5, g_folder(d)), d.add(
        f'<circle cx="37" cy="36" r="7" fill="{GREEN}" stroke="{PAPER}" stroke-width="1.5"/>'
        f'<path d="M33.8 36.2l2.3 2.3 4.2-4.7" fill="none" stroke="{PAPER}" stroke-width="2" stroke-linecap="round" '
        f'stroke-linejoin="round"/>'))))
pic("PNG", 212, 48, 48, "png_212_header_synctype")(header_icon(lambda d: (
    d.group(12, 12, 1.5, g_folder(d)), d.add(sync_arrows(24, 24, 17, BLUE, 3, 5)))))
pic("PNG", 291, 48, 48, "png_291_header_synctype_edit")(header_icon(lambda d: (
    d.group(12, 12, 1.5, g_folder(d)), d.add(sync_arrows(24, 24, 17, BLUE, 3, 5)),
    d.group(26, 26, 1.8, badge(d, "edit", 8, 8, 5.5)))))
pic("PNG", 292, 48, 48, "png_292_header_summary")(header_icon(lambda d: d.group(8, 7, 2.0, g_tasks(d))))
pic("PNG", 225, 48, 48, "png_225_header_nextsteps")(header_icon(lambda d: d.add(
    f'<path d="M23 8v33" stroke="{GREY}" stroke-width="3" stroke-linecap="round"/>'
    f'<path d="M23 12h13l4 4-4 4h-13z" fill="{BLUE}"/><path d="M23 23h-12l-4 4 4 4h12z" fill="{TEAL}"/>')))


def panel(kind):
    def draw(d):
        w, h = 250, 130
        d.add(f'<rect x="0.5" y="0.5" width="{w-1}" height="{h-1}" rx="6" fill="{d.lgrad("#FFFFFF", "#F1F5FA")}" stroke="#D3DCE6"/>')
        d.add(f'<path d="M6 1.5h{w-12}" stroke="{BLUE if kind == "two" else TEAL}" stroke-width="2"/>')
        if kind == "two":
            d.add(f'<g opacity="0.14">{monitor(d, 150, 62, 50, 46)}{monitor(d, 188, 76, 50, 46)}</g>')
        else:
            d.add(f'<g opacity="0.14">{monitor(d, 170, 60, 62, 58)}</g>')
    return draw


pic("PNG", 214, 250, 130, "png_214_panel_other_pc")(panel("two"))
pic("PNG", 215, 250, 130, "png_215_panel_first_install")(panel("one"))

for rid, stem, glyph in [(216, "calendars", g_calendar), (217, "contacts", g_contact), (218, "journal", g_journal),
                         (219, "emails", g_envelope), (220, "notes", g_note), (221, "tasks", g_tasks)]:
    pic("PNG", rid, 24, 24, f"png_{rid}_kind_{stem}")(simple16(glyph, size=24))


def connection_scene(d, x, y, w, h, left_screen, right_screen, middle, dim_right=False):
    mw, mh = w * 0.28, h * 0.82
    d.add(monitor(d, x, y + (h - mh) / 2, mw, mh, left_screen))
    d.add(monitor(d, x + w - mw, y + (h - mh) / 2, mw, mh, right_screen, dim=dim_right))
    cy = y + h * 0.42
    d.add(f'<path d="M{x+mw+8:.1f} {cy:.1f}H{x+w-mw-8:.1f}" stroke="#AFC3DC" stroke-width="3" stroke-dasharray="2 6" '
          f'stroke-linecap="round"/>')
    d.add(middle(x + w / 2, cy))


@pic("PNG", 222, 300, 100, "png_222_welcome_picture")
def _p222(d):
    connection_scene(d, 10, 6, 280, 88, ("#7FD39A", GREEN), (BLUE_L, BLUE),
                     lambda cx, cy: f'<g transform="translate({cx-22:.1f} {cy-22:.1f})">{emblem(d, 44)}</g>')


def computer_big(screen, accent=None, offline=False):
    def draw(d):
        d.add(f'<ellipse cx="48" cy="76" rx="34" ry="3" fill="#000" fill-opacity="0.10"/>')
        d.add(monitor(d, 8, 4, 80, 72, screen, accent, dim=offline))
        if offline:
            d.add(f'<g transform="translate(64 40) scale(2.6)">{badge(d, "x", 6, 6, 5)}</g>')
    return draw


pic("PNG", 223, 96, 80, "png_223_this_computer")(computer_big(("#7FD39A", GREEN)))
pic("PNG", 224, 96, 80, "png_224_partner_online")(computer_big((BLUE_L, BLUE)))
pic("PNG", 229, 96, 80, "png_229_partner_offline")(computer_big(("#C9D0D7", "#9AA5B0"), offline=True))

pic("PNG", 238, 16, 16, "png_238_key_folder")(simple16(g_folder))


@pic("PNG", 239, 320, 90, "png_239_popup_background")
def _p239(d):
    d.add(f'<rect x="0.5" y="0.5" width="319" height="89" fill="{d.lgrad("#FFFFFF", "#E6EEF8")}" stroke="#9FB6D4"/>'
          f'<rect x="1" y="1" width="318" height="4" fill="{d.lgrad(BLUE_L, BLUE, 0, 0, 1, 0)}"/>'
          f'<path d="M0 90c80-26 190-30 320-12v12z" fill="{BLUE}" fill-opacity="0.06"/>')


pic("PNG", 242, 48, 48, "png_242_popup_emblem")(lambda d: d.add(emblem(d, 48)))


def details_arrow(up):
    def draw(d):
        p = "M5 9.5l3-3 3 3" if up else "M5 6.5l3 3 3-3"
        d.add(f'<circle cx="8" cy="8" r="7" fill="{d.lgrad("#FFFFFF", "#E3E9F0")}" stroke="#A7B1BB"/>'
              f'<path d="{p}" fill="none" stroke="{BLUE}" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"/>')
    return draw


pic("PNG", 255, 16, 16, "png_255_details_hidden")(details_arrow(False))
pic("PNG", 256, 16, 16, "png_256_details_shown")(details_arrow(True))


@pic("PNG", 257, 440, 280, "png_257_about_background")
def _p257(d):
    d.add(f'<rect width="440" height="280" fill="{d.lgrad("#FFFFFF", "#E9F0F8")}"/>'
          f'<rect x="0.5" y="0.5" width="439" height="279" fill="none" stroke="#B9C8DA"/>'
          f'<path d="M0 200c90-40 210-46 440-10v90h-440z" fill="{BLUE}" fill-opacity="0.07"/>'
          f'<path d="M0 232c120-34 250-30 440 4v44h-440z" fill="{BLUE}" fill-opacity="0.09"/>'
          f'<rect x="0" y="0" width="440" height="5" fill="{d.lgrad(BLUE_L, BLUE_D, 0, 0, 1, 0)}"/>')


pic("PNG", 259, 96, 96, "png_259_about_emblem")(lambda d: d.add(emblem(d, 96)))


@pic("PNG", 263, 48, 48, "png_263_settings")
def _p263(d):
    d.add(gear(d, 22, 22, 15, "#6E7C8A"))
    d.add(f'<circle cx="35" cy="35" r="11" fill="{d.lgrad(BLUE_L, BLUE)}" stroke="{PAPER}" stroke-width="1.5"/>')
    d.add(sync_arrows(35, 35, 6, PAPER, 2, 3.2))


@pic("PNG", 273, 16, 16, "png_273_info")
def _p273(d):
    d.add(f'<circle cx="8" cy="8" r="7" fill="{d.lgrad(BLUE_L, BLUE)}" stroke="{BLUE_D}"/>'
          f'<path d="M8 7.2v4.6" stroke="{PAPER}" stroke-width="2" stroke-linecap="round"/>'
          f'<circle cx="8" cy="4.6" r="1.2" fill="{PAPER}"/>')


@pic("PNG", 290, 16, 16, "png_290_offline")
def _p290(d):
    d.add(g_computer16(d, "#C9D0D7", "#9AA5B0"))
    d.add(badge(d, "x", 12, 11.5, 3.8))


@pic("PNG", 301, 24, 24, "png_301_warning")
def _p301(d):
    d.add(f'<path d="M12 2.5l10 18h-20z" fill="{d.lgrad("#FFD27A", AMBER)}" stroke="{AMBER_D}" stroke-linejoin="round"/>'
          f'<path d="M12 8.5v6" stroke="{INK}" stroke-width="2.2" stroke-linecap="round"/>'
          f'<circle cx="12" cy="17.6" r="1.3" fill="{INK}"/>')


def choice(direction, unavailable):
    def draw(d):
        w, cy = 360, 50
        body = monitor(d, 16, 14, 92, 84, ("#7FD39A", GREEN)) + monitor(d, w - 108, 14, 92, 84, ("#F0928F", RED))
        body += f'<g transform="translate(44 30) scale(2.3)">{g_folder(d)}</g>'
        body += f'<g transform="translate({w-80} 30) scale(2.3)">{g_folder(d)}</g>'
        if direction in ("both", "this"):
            body += (f'<path d="M126 {cy-8}H222" stroke="{GREEN}" stroke-width="6" stroke-linecap="round"/>'
                     f'<path d="M234 {cy-8}l-14-10v20z" fill="{GREEN}"/>')
        if direction in ("both", "other"):
            body += (f'<path d="M234 {cy+8}H138" stroke="{RED}" stroke-width="6" stroke-linecap="round"/>'
                     f'<path d="M126 {cy+8}l14-10v20z" fill="{RED}"/>')
        if direction == "both":
            body += (f'<circle cx="180" cy="{cy}" r="15" fill="{PAPER}" stroke="{BLUE}" stroke-width="3"/>'
                     f'<path d="M172 {cy}h16M180 {cy-8}v16" stroke="{BLUE}" stroke-width="3" stroke-linecap="round"/>')
        if unavailable:
            d.add(f'<g filter="{d.grey_filter()}" opacity="0.45">{body}</g>')
        else:
            d.add(body)
    return draw


for rid, direction, unavailable in [(302, "both", False), (303, "both", True), (304, "this", False),
                                    (305, "this", True), (306, "other", False), (307, "other", True)]:
    pic("PNG", rid, 360, 120, f"png_{rid}_choice_{direction}{'_unavailable' if unavailable else ''}")(
        choice(direction, unavailable))


@pic("PNG", 309, 360, 48, "png_309_per_pair_banner")
def _p309(d):
    d.add(f'<rect x="0.5" y="0.5" width="359" height="47" rx="6" fill="{d.lgrad("#F4F8FD", "#E4EDF8")}" stroke="#B9CDE6"/>')
    d.add(f'<g transform="translate(14 12) scale(1.5)">{g_folder(d)}</g>')
    for i in range(3):
        x = 60 + i * 100
        d.add(f'<g transform="translate({x} 14) scale(1.25)">{g_folder(d)}</g>'
              f'<path d="M{x+26} 24h30" stroke="{BLUE}" stroke-width="2.5" stroke-linecap="round" stroke-dasharray="1 5"/>'
              f'<g transform="translate({x+60} 14) scale(1.25)">{g_folder(d)}</g>')


@pic("PNG", 313, 360, 16, "png_313_overlay_sides")
def _p313(d):
    d.add(f'<rect x="40" y="3" width="48" height="10" rx="5" fill="{GREEN}" fill-opacity="0.85"/>'
          f'<rect x="272" y="3" width="48" height="10" rx="5" fill="{RED}" fill-opacity="0.85"/>')


@pic("PNG", 314, 360, 4, "png_314_overlay_rule")
def _p314(d):
    d.add(f'<rect x="16" y="1" width="328" height="2" rx="1" fill="{d.lgrad(GREEN, RED, 0, 0, 1, 0)}" fill-opacity="0.6"/>')


@pic("PNG", 312, 420, 150, "png_312_next_steps")
def _p312(d):
    def tile(x, content, n):
        pips = "".join(f'<circle cx="{x + 60 - (n-1)*6 + i*12}" cy="136" r="4" fill="{BLUE}"/>' for i in range(n))
        return (f'<rect x="{x+0.5}" y="8.5" width="119" height="115" rx="8" fill="{d.lgrad("#FFFFFF", "#EEF3F9")}" '
                f'stroke="#C9D6E5"/>{content}{pips}')
    d.add(tile(10, monitor(d, 30, 26, 80, 72) +
               f'<path d="M70 40v26M60 56l10 10 10-10" fill="none" stroke="{PAPER}" stroke-width="5" '
               f'stroke-linecap="round" stroke-linejoin="round"/>', 1))
    d.add(tile(150, monitor(d, 160, 40, 50, 46) + monitor(d, 210, 40, 50, 46, ("#7FD39A", GREEN)) +
               f'<path d="M185 96v8h50v-8M210 104v6" fill="none" stroke="{GREY}" stroke-width="3"/>', 2))
    d.add(tile(290, f'<g transform="translate(318 34)">{emblem(d, 64)}</g>', 3))
    for x in (134, 274):
        d.add(f'<path d="M{x} 66h8M{x+5} 61l5 5-5 5" fill="none" stroke="{GREY}" stroke-width="2.5" '
              f'stroke-linecap="round" stroke-linejoin="round"/>')


@pic("PNG", 316, 32, 32, "png_316_partnership_ok")
def _p316(d):
    d.add(f'<circle cx="16" cy="16" r="14" fill="{d.lgrad("#63C77F", GREEN_D)}" stroke="{PAPER}" stroke-width="1.5"/>'
          f'<rect x="7" y="12.5" width="10" height="7" rx="3.5" fill="none" stroke="{PAPER}" stroke-width="2.4"/>'
          f'<rect x="15" y="12.5" width="10" height="7" rx="3.5" fill="none" stroke="{PAPER}" stroke-width="2.4"/>')


@pic("PNG", 317, 32, 32, "png_317_partnership_none")
def _p317(d):
    d.add(f'<circle cx="16" cy="16" r="14" fill="{d.lgrad("#C9D0D7", "#8E99A4")}" stroke="{PAPER}" stroke-width="1.5"/>'
          f'<path d="M13 12.5h-2.5a3.5 3.5 0 0 0 0 7h2.5M19 12.5h2.5a3.5 3.5 0 0 1 0 7h-2.5" fill="none" stroke="{PAPER}" '
          f'stroke-width="2.4" stroke-linecap="round"/>'
          f'<path d="M16 9v3M16 20v3" stroke="{PAPER}" stroke-width="2" stroke-linecap="round"/>')


# icons
pic("ICON", 234, 32, 32, "ico_234_program")(lambda d: d.add(emblem(d, 32)))
pic("ICON", 311, 32, 32, "ico_311_wizard")(lambda d: d.add(emblem(d, 32, star=True)))
pic("ICON", 269, 32, 32, "ico_269_tray_connected")(lambda d: d.add(emblem(d, 32)))
pic("ICON", 270, 32, 32, "ico_270_tray_busy1")(lambda d: d.add(emblem(d, 32, rot=45)))
pic("ICON", 271, 32, 32, "ico_271_tray_busy2")(lambda d: d.add(emblem(d, 32, rot=90)))
pic("ICON", 272, 32, 32, "ico_272_tray_busy3")(lambda d: d.add(emblem(d, 32, rot=135)))
pic("ICON", 318, 32, 32, "ico_318_tray_offline")(lambda d: d.add(emblem(d, 32, grey=True)))


def main():
    lines = []
    for kind, rid, w, h, stem, target, key, fn in sorted(ITEMS, key=lambda t: (t[5], t[0], t[1])):
        d = Svg(w, h)
        fn(d)
        with open(os.path.join(HERE, stem + ".svg"), "w") as f:
            f.write(d.text())
        line = f"{kind} {rid} {w}x{h} {stem} {target}"
        if key:
            line += f" key={key}"
        lines.append(line)
    with open(os.path.join(HERE, "images.txt"), "w") as f:
        f.write("# Generated by artwork.py: <kind> <id> <width>x<height> <svg stem> <target> [key=RRGGBB]\n")
        f.write("\n".join(lines) + "\n")
    # module string table: the folder-kind names beside their pictures
    with open(os.path.join(HERE, "..", "modules", "strings.txt"), "w") as f:
        f.write("# Texts of the resource modules: <id><TAB><text>. Generated by images/artwork.py.\n")
        f.write("1\tVelmora Pairwell resources\n")
        for rid, _stem, _g, _e, name in FOLDER_BITMAPS:
            f.write(f"{rid}\t{name}\n")


if __name__ == "__main__":
    main()
