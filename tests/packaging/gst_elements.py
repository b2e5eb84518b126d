#!/usr/bin/env python3
"""The GStreamer elements and plugins that the program loads at run time, read from its sources.

Every call that makes an element or loads a plugin by name must be one of the forms below, or the
scan stops with the file and line of the call it could not read, so that a new element cannot be
left out of the package's run-time check:
  gst_element_factory_make("name", ...)
  gst_parse_launch("description", ...) or gst_parse_launch(variable.c_str(), ...), where the
      variable is defined once in the same function from string literals joined with `+`
  gst_plugin_load_by_name("name"), or inside `for (const char* n : {"a", "b"})` as
      gst_plugin_load_by_name(n)

Usage: gst_elements.py SOURCE_DIR...   prints "element NAME" and "plugin NAME" lines, sorted
       gst_elements.py --self-test [SOURCE_DIR]   checks the reader on small sources, and that
           SOURCE_DIR yields the elements the program is known to use
"""

import pathlib
import re
import sys

CALLS = re.compile(
    r"\b(gst_element_factory_make|gst_element_factory_create|gst_element_factory_find|"
    r"gst_parse_launch|gst_parse_launchv|gst_parse_launch_full|gst_parse_bin_from_description|"
    r"gst_parse_bin_from_description_full|gst_plugin_load_by_name)\s*\(")
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
RAW_PREFIX = re.compile(r"(?:^|(?<=\W))(?:u8|u|U|L)?R\Z")
NAME = re.compile(r"[a-z][a-z0-9_-]*\Z")


class ScanError(Exception):
    pass


def strip_comments(text):
    """Blanks out comments, keeping string literals and line numbers."""
    out = []
    i = 0
    while i < len(text):
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = len(text) if end < 0 else end
            out.append(" " * (end - i))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = len(text) if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif text[i] == '"' and RAW_PREFIX.search(text, max(0, i - 4), i):
            # A raw string (embedded scripts) is no call site: kept as an empty literal.
            match = re.compile(r'"([^()\\ ]{0,16})\(').match(text, i)
            if not match:
                raise ScanError("unreadable raw string literal")
            end = text.find(")" + match.group(1) + '"', match.end())
            if end < 0:
                raise ScanError("unterminated raw string literal")
            end += len(match.group(1)) + 2
            out.append('""' + "\n" * text.count("\n", i, end))
            i = end
        elif text[i] == '"':
            match = LITERAL.match(text, i)
            if not match:
                raise ScanError("unterminated string literal")
            out.append(match.group(0))
            i = match.end()
        elif text[i] == "'":
            match = re.compile(r"'(?:[^'\\\n]|\\.)*'").match(text, i)
            end = match.end() if match else i + 1
            out.append(text[i:end])
            i = end
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def first_argument(text, start):
    """The first argument of the call whose '(' is at start - 1, as source text."""
    depth = 0
    i = start
    while i < len(text):
        c = text[i]
        if c == '"':
            i = LITERAL.match(text, i).end()
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                return text[start:i].strip()
            depth -= 1
        elif c == "," and depth == 0:
            return text[start:i].strip()
        i += 1
    raise ScanError("call without its closing parenthesis")


def description_elements(description):
    """The element factories of a gst-launch description; caps, references and properties are
    not elements."""
    elements = []
    for link in description.split("!"):
        words = link.split()
        if not words:
            continue
        word = words[0]
        if "/" in word or "," in word or "=" in word or word.endswith("."):
            continue
        if not NAME.match(word):
            raise ScanError(f"cannot read the element '{word}' in the description")
        elements.append(word)
    if not elements:
        raise ScanError("a pipeline description without elements")
    return elements


def only_literal(argument):
    match = LITERAL.fullmatch(argument)
    return match.group(1) if match else None


def assembled_description(text, position, variable):
    """The string literals of the one definition of `variable` before position, joined; what lies
    between them (numbers, names) stands as a placeholder value."""
    definitions = list(
        re.finditer(r"\b" + re.escape(variable) + r"\s*=(?!=)([^;]*);", text[:position]))
    if not definitions:
        raise ScanError(f"the description '{variable}' is not defined before the call")
    expression = definitions[-1].group(1)
    parts = []
    last = 0
    for literal in LITERAL.finditer(expression):
        if expression[last:literal.start()].strip(" \n+"):
            parts.append("0")
        parts.append(literal.group(1))
        last = literal.end()
    if not parts:
        raise ScanError(f"the description '{variable}' has no string literal")
    return "".join(parts)


def scan_text(text):
    """Returns ({elements}, {plugins}) of one source text; raises ScanError naming the line."""
    text = strip_comments(text)
    elements, plugins = set(), set()
    for call in CALLS.finditer(text):
        line = text.count("\n", 0, call.start()) + 1
        function = call.group(1)
        try:
            argument = first_argument(text, call.end())
            name = only_literal(argument)
            if function == "gst_element_factory_make" and name is not None:
                if not NAME.match(name):
                    raise ScanError(f"'{name}' is not an element name")
                elements.add(name)
            elif function == "gst_parse_launch":
                if name is None:
                    variable = re.fullmatch(r"([A-Za-z_]\w*)\s*\.\s*c_str\s*\(\s*\)", argument)
                    if not variable:
                        raise ScanError(f"cannot read the description '{argument}'")
                    name = assembled_description(text, call.start(), variable.group(1))
                elements.update(description_elements(name))
            elif function == "gst_plugin_load_by_name" and name is not None:
                plugins.add(name)
            elif function == "gst_plugin_load_by_name" and re.fullmatch(r"\w+", argument):
                loop = None
                for loop in re.finditer(
                        r"for\s*\(\s*const\s+char\s*\*\s*" + re.escape(argument) +
                        r"\s*:\s*\{([^}]*)\}\s*\)", text[:call.start()]):
                    pass
                if loop is None:
                    raise ScanError(f"cannot find the list that '{argument}' runs over")
                names = LITERAL.findall(loop.group(1))
                if not names or LITERAL.sub("", loop.group(1)).strip(" \n,"):
                    raise ScanError(f"the list that '{argument}' runs over is not only names")
                plugins.update(names)
            else:
                raise ScanError(f"cannot read {function}({argument}, ...)")
        except ScanError as error:
            raise ScanError(f"line {line}: {error}") from None
    return elements, plugins


def scan(directories):
    elements, plugins = set(), set()
    for directory in directories:
        for path in sorted(pathlib.Path(directory).rglob("*")):
            if path.suffix not in (".cpp", ".cc", ".c", ".h", ".hpp") or not path.is_file():
                continue
            try:
                found_elements, found_plugins = scan_text(path.read_text(encoding="utf-8"))
            except ScanError as error:
                raise ScanError(f"{path}: {error}") from None
            elements |= found_elements
            plugins |= found_plugins
    return elements, plugins


def self_test():
    cases = [
        ('x = gst_element_factory_make("webrtcbin", "peer");', {"webrtcbin"}, set()),
        ('// gst_element_factory_make("commented", nullptr);\n'
         'gst_element_factory_make("appsrc", nullptr);', {"appsrc"}, set()),
        ('gst_parse_launch("videotestsrc ! video/x-raw,width=8 ! fakesink name=s", &e);',
         {"videotestsrc", "fakesink"}, set()),
        ('const std::string d = "pipewiresrc fd=" + std::to_string(fd) +\n'
         '    " ! videoconvert ! videoscale ! video/x-raw,format=BGRA" + "," +\n'
         '    " ! appsink name=sink";\n'
         'p.reset(gst_parse_launch(d.c_str(), &raw));',
         {"pipewiresrc", "videoconvert", "videoscale", "appsink"}, set()),
        ('for (const char* name :\n {"dtls", "nice"}) {\n'
         '    if (GstPlugin* p = gst_plugin_load_by_name(name)) gst_object_unref(p);\n}',
         set(), {"dtls", "nice"}),
        ('auto s = R"JS(a "quote" gst_element_factory_make(x))JS";\n'
         'gst_element_factory_make("queue", nullptr);', {"queue"}, set()),
    ]
    refused = [
        "gst_element_factory_make(name, nullptr);",
        "gst_parse_launch(description, &error);",
        "gst_parse_launch(d.c_str(), &error);",
        'gst_parse_bin_from_description("queue", TRUE, &error);',
        "for (const char* n : names) gst_plugin_load_by_name(n);",
    ]
    failures = 0
    for source, want_elements, want_plugins in cases:
        try:
            got = scan_text(source)
        except ScanError as error:
            got = error
        if got != (want_elements, want_plugins):
            print(f"FAIL: {source!r}: got {got}, expected {(want_elements, want_plugins)}")
            failures += 1
    for source in refused:
        try:
            got = scan_text(source)
            print(f"FAIL: {source!r} was read as {got} instead of refused")
            failures += 1
        except ScanError:
            pass
    return failures


KNOWN_ELEMENTS = {"webrtcbin", "appsrc", "pipewiresrc", "appsink"}
KNOWN_PLUGINS = {"nice", "dtls", "srtp"}


def check_known(directory):
    """The scan of the program's own sources finds the elements it is known to use."""
    try:
        elements, plugins = scan([directory])
    except ScanError as error:
        print(f"FAIL: {error}")
        return 1
    missing = (KNOWN_ELEMENTS - elements) | (KNOWN_PLUGINS - plugins)
    if missing:
        print(f"FAIL: the scan of {directory} lacks {sorted(missing)}: "
              f"elements {sorted(elements)}, plugins {sorted(plugins)}")
        return 1
    return 0


def main(arguments):
    if arguments and arguments[0] == "--self-test" and len(arguments) <= 2:
        failures = self_test()
        if len(arguments) == 2:
            failures += check_known(arguments[1])
        print(f"{failures} failure(s)" if failures else "the reader passes its cases")
        return 1 if failures else 0
    if not arguments:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        elements, plugins = scan(arguments)
    except ScanError as error:
        print(f"gst_elements.py: {error}", file=sys.stderr)
        return 1
    for name in sorted(elements):
        print("element", name)
    for name in sorted(plugins):
        print("plugin", name)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
