"""Pictures of the pallorin window as the X server shows it.

WebKitWebDriver's screenshot waits for the web view's next presentation update. The window
draws its page on the CPU (no GPU compositing, to keep the web process small), and on that
road WebKit only presents after the page has painted something new: a screenshot of a still
page waits for ever. The boot screen, whose progress animates, answers at once; the main
screens, which sit still, never do. So the picture is grabbed from the display instead, as a
user would see it."""

import os
import subprocess
import time

# Fonts are in and the last paint reached the X server.
SETTLE_S = 0.4


def _xtool(*args):
    return subprocess.run(args, capture_output=True, text=True, timeout=30).stdout


def window_geometry():
    """The largest visible window of class pallorin (menus and tooltips are smaller ones)."""
    windows = [w for w in _xtool("xdotool", "search", "--onlyvisible", "--class", "pallorin").split() if w]
    shapes = [dict(line.split("=", 1) for line in _xtool("xdotool", "getwindowgeometry", "--shell", w).split())
              for w in windows]
    return max(shapes, key=lambda shape: int(shape["WIDTH"]) * int(shape["HEIGHT"]))


def save_window_shot(session, path):
    """Saves the window's picture to `path` once its fonts are loaded; the pointer rests in a
    corner, where it opens no tooltip, and no element keeps a focus ring."""
    _xtool("xdotool", "mousemove", "0", "0")
    session.execute("document.activeElement && document.activeElement.blur && document.activeElement.blur();")
    session.wait_for("return document.fonts.status === 'loaded'")
    time.sleep(SETTLE_S)
    geometry = window_geometry()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "x11grab",
                    "-video_size", f"{geometry['WIDTH']}x{geometry['HEIGHT']}",
                    "-i", f"{os.environ['DISPLAY']}+{geometry['X']},{geometry['Y']}",
                    "-frames:v", "1", path], check=True, timeout=60)
