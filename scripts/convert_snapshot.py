#!/usr/bin/env python3
"""Converts a snapshot XML into the two JSON inputs of the program: a GeoJSON
FeatureCollection and a Waze jams feed, each carrying the jams the XML reader reads.

    convert_snapshot.py geojson INPUT.xml > snapshot.geojson
    convert_snapshot.py waze INPUT.xml [--time MILLIS] > feed.json
    convert_snapshot.py waze-reference INPUT.xml > reference.xml

Speeds are taken as the XML reader takes them (the low byte of the integer, a missing or
zero maximum is 255), coordinates as the same doubles. The Waze feed implies each jam's
maximum through its length, speed and delay: a standing jam gets a speed under half a km/h
(it rounds to 0) so that the free-flow speed stays defined. A jam faster than its maximum
cannot be written so (the free flow of a feed is never slower than its traffic): the feed
gives it level 0, whose maximum is its speed, and `waze-reference` writes the XML with
those maxima raised, the snapshot the feed stands for.
"""
import argparse
import json
import sys
import xml.etree.ElementTree as ElementTree

LENGTH = 1000.0  # metres of every Waze jam: any positive length implies the same maxima


def low_byte(text):
    """The reader's integer: strtol's value (clamped to a long), its low 8 bits."""
    text = text.lstrip(" \t\n\r\f\v")
    sign = 1
    if text[:1] in "+-" and text[:1]:
        sign = -1 if text[0] == "-" else 1
        text = text[1:]
    digits = ""
    for c in text:
        if not c.isdigit() or not c.isascii():
            break
        digits += c
    value = sign * int(digits) if digits else 0
    value = max(-(2 ** 63), min(2 ** 63 - 1, value))
    return value & 0xFF


def read_jams(path):
    jams = []
    root = ElementTree.parse(path).getroot()
    for element in root.iter("jam"):
        speed, maximum = 0, 0
        for name, value in list(element.attrib.items())[:2]:
            if name == "speed":
                speed = low_byte(value)
            elif name == "maxSpeed":
                maximum = low_byte(value)
        jam = {"speed": speed, "maxSpeed": maximum or 255, "element": element}
        for child in element:
            if child.tag in ("from", "to", "region"):
                jam[child.tag] = child.text or ""
            elif child.tag == "geometry":
                points = []
                for vertex in list(child)[0]:
                    values = list(vertex.attrib.values())
                    points.append((float(values[1]), float(values[0])))
                jam["points"] = points
                break
        jams.append(jam)
    return jams


def geojson(jams):
    lines = ['{"type":"FeatureCollection","features":[']
    for number, jam in enumerate(jams):
        properties = {"speed": jam["speed"], "maxSpeed": jam["maxSpeed"]}
        for name in ("region", "from", "to"):
            if name in jam:
                properties[name] = jam[name]
        feature = {"type": "Feature", "properties": properties,
                   "geometry": {"type": "LineString",
                                "coordinates": [[lon, lat] for lon, lat in jam["points"]]}}
        text = json.dumps(feature, ensure_ascii=False, separators=(",", ":"))
        lines.append(text + ("," if number + 1 < len(jams) else ""))
    lines.append("]}")
    return "\n".join(lines) + "\n"


def level_of(speed, maximum):
    """The feed's level of a jam whose colour grade is that of speed against maximum."""
    if speed >= maximum:
        return 0
    deviation = (maximum - speed) / maximum
    if deviation <= 0.25:
        return 1 if deviation > 0 else 0
    if deviation <= 0.5:
        return 1
    if deviation <= 0.75:
        return 2
    return 3 if speed > 0 else 4


def waze(jams, millis):
    entries = []
    for number, jam in enumerate(jams):
        speed, maximum = jam["speed"], jam["maxSpeed"]
        entry = {"uuid": number, "line": [{"x": lon, "y": lat} for lon, lat in jam["points"]]}
        if speed >= maximum:
            entry.update(speedKMH=speed, delay=0, length=LENGTH, level=0)
        else:
            kmh = speed if speed > 0 else 0.4
            delay = LENGTH / (kmh / 3.6) - LENGTH / (maximum / 3.6)
            entry.update(speedKMH=kmh, delay=delay, length=LENGTH, level=level_of(speed, maximum))
        if "from" in jam:
            entry["street"] = jam["from"]
        if "region" in jam:
            entry["city"] = jam["region"]
        if "to" in jam:
            entry["endNode"] = jam["to"]
        entries.append(json.dumps(entry, ensure_ascii=False, separators=(",", ":")))
    return ('{"startTimeMillis":%d,"endTimeMillis":%d,"alerts":[],"irregularities":[],\n'
            '"jams":[\n%s\n]}\n' % (millis - 120000, millis, ",\n".join(entries)))


def waze_reference(path, jams):
    tree = ElementTree.parse(path)
    for jam, element in zip(jams, tree.getroot().iter("jam")):
        if jam["speed"] > jam["maxSpeed"]:
            element.set("maxSpeed", str(jam["speed"]))
    return tree


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("form", choices=["geojson", "waze", "waze-reference"])
    parser.add_argument("input")
    parser.add_argument("--time", type=int, default=1521014460000,
                        help="the feed's endTimeMillis")
    args = parser.parse_args()
    jams = read_jams(args.input)
    if args.form == "geojson":
        sys.stdout.write(geojson(jams))
    elif args.form == "waze":
        sys.stdout.write(waze(jams, args.time))
    else:
        waze_reference(args.input, jams).write(sys.stdout.buffer, encoding="UTF-8",
                                               xml_declaration=True)


if __name__ == "__main__":
    main()
