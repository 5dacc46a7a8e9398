"""The beam-model and physics pages show the package's helper modules as they are: each marked block
of a page is the module's whole text, so that the page and the module cannot drift apart."""
import os
import pathlib
import unittest

SOURCE = pathlib.Path(os.environ.get("PPB_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BLOCKS = {  # the mark of the block: the page that holds it, the module that it shows
    "moments-model": ("docs/beam-model.md", "python/ppbdose/moments.py"),
    "in-air-model": ("docs/beam-model.md", "python/ppbdose/in_air.py"),
    "physics-model": ("docs/physics.md", "python/ppbdose/physics.py"),
}


def marked_block(page, mark):
    """The fenced block that follows the line "<!-- example: MARK -->" of the page."""
    lines = page.read_text().split("\n")
    start = lines.index(f"<!-- example: {mark} -->") + 1
    if not lines[start].startswith("```"):
        raise AssertionError(f"{page}: no fenced block follows the mark {mark}")
    end = next(i for i in range(start + 1, len(lines)) if lines[i].startswith("```"))
    return "\n".join(lines[start + 1:end]) + "\n"


class PagesShowThePackage(unittest.TestCase):
    def test_each_marked_block_is_its_module(self):
        for mark, (page, module) in BLOCKS.items():
            with self.subTest(mark):
                self.assertEqual(marked_block(SOURCE / page, mark), (SOURCE / module).read_text(),
                                 f"the block {mark} of {page} is not {module}: copy the module into the page")


if __name__ == "__main__":
    unittest.main(verbosity=2)
