#!/usr/bin/env python3
"""Writes a realistic, seeded jam snapshot in the program's input format.

Streets are gently curving polylines with vertices 10 to 200 m apart; each street is cut
into a chain of jams (each jam starts where the previous one ends) in both directions of
travel, with Cyrillic names, a mix of speeds and an occasional missing maxSpeed. The one
generator of the project: benchmarks and unit tests both take their snapshots from it.

    generate_snapshot.py --jams 5000 --regions 6 --seed 1 > city.xml
"""
import argparse
import math
import random
import sys

STREETS = ["проспект Абая", "улица Кенесары", "проспект Республики", "улица Сейфуллина",
           "проспект Победы", "улица Иманова", "улица Бейбитшилик", "проспект Мангилик Ел",
           "улица Сарыарка", "улица Ауэзова", "улица Желтоксан", "проспект Кабанбай батыра",
           "улица Пушкина", "улица Достык", "Тверская улица", "Садовое кольцо"]
REGIONS = ["Алматинский район", "Есильский район", "Сарыаркинский район", "Байконур",
           "Центральный округ", "Северный округ", "Левобережье", "Правобережье"]
EARTH_RADIUS = 6378137.0


def offset(lat, lon, north_m, east_m):
    dlat = north_m / EARTH_RADIUS * 180 / math.pi
    dlon = east_m / (EARTH_RADIUS * math.cos(math.radians(lat))) * 180 / math.pi
    return lat + dlat, lon + dlon


def street(rng, lat, lon, vertices, monotone):
    heading = rng.uniform(0, 2 * math.pi)
    quadrant = math.floor(heading / (math.pi / 2)) * (math.pi / 2)
    points = [(lat, lon)]
    for _ in range(vertices - 1):
        heading += rng.gauss(0, 0.12)
        if monotone:
            # Keep the street inside one quadrant of headings, so that every jam along it
            # has the same direction signature and the chain is continued to its end.
            heading = min(max(heading, quadrant + 0.25), quadrant + math.pi / 2 - 0.25)
        step = rng.uniform(10, 200)
        lat, lon = offset(lat, lon, step * math.cos(heading), step * math.sin(heading))
        points.append((lat, lon))
    return points


def jam_element(rng, region, start, end, points):
    speed_limit = rng.choice([20, 40, 60, 60, 60, 80, 90, 110])
    roll = rng.random()
    speed = 0 if roll < 0.09 else rng.randint(1, speed_limit + 10)
    attributes = [("speed", speed), ("maxSpeed", speed_limit)]
    roll = rng.random()
    if roll < 0.04:
        attributes = attributes[:1]
    elif roll < 0.06:
        attributes.reverse()
    attrs = " ".join('%s="%d"' % pair for pair in attributes)
    vertices = "".join('<point lat="%.7f" lon="%.7f"/>' % p for p in points)
    return ("<jam %s><from>%s</from><to>%s</to><region>%s</region>"
            "<geometry><polyline>%s</polyline></geometry></jam>" % (attrs, start, end, region, vertices))


def generate(jams, regions, seed, centre, spread_m, monotone, one_point, out):
    rng = random.Random(seed)
    out.write('<?xml version="1.0" encoding="UTF-8"?>\n')
    out.write("<!-- synthetic jam snapshot, seed %d -->\n<jams>\n" % seed)
    written = 0
    while written < jams:
        region = REGIONS[rng.randrange(regions)] if regions <= len(REGIONS) else \
            "Район %d" % rng.randrange(regions)
        lat, lon = offset(centre[0], centre[1], rng.uniform(-spread_m, spread_m),
                          rng.uniform(-spread_m, spread_m))
        chain = rng.randint(2, 8)
        per_jam = [rng.randint(2, 8) for _ in range(chain)]
        line = street(rng, lat, lon, sum(n - 1 for n in per_jam) + 1, monotone)
        names = [rng.choice(STREETS) for _ in range(chain + 1)]
        pieces = []
        at = 0
        for n in per_jam:
            pieces.append(line[at:at + n])
            at += n - 1
        both = rng.random() < 0.6
        if one_point > 0:
            pieces = [piece[:1] if rng.random() < one_point else piece for piece in pieces]
        for i, piece in enumerate(pieces):
            if written >= jams:
                break
            out.write(jam_element(rng, region, names[i], names[i + 1], piece) + "\n")
            written += 1
        if both:
            for i, piece in reversed(list(enumerate(pieces))):
                if written >= jams:
                    break
                out.write(jam_element(rng, region, names[i + 1], names[i], piece[::-1]) + "\n")
                written += 1
    out.write("</jams>\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jams", type=int, default=200)
    parser.add_argument("--regions", type=int, default=3)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--centre", default="51.128,71.430", help="lat,lon")
    parser.add_argument("--spread", type=float, default=None,
                        help="half side of the area in metres (default grows with --jams)")
    parser.add_argument("--monotone", action="store_true",
                        help="streets that keep to one quadrant of headings")
    parser.add_argument("--one-point", type=float, default=0.0,
                        help="share of jams cut down to their first vertex")
    args = parser.parse_args()
    centre = tuple(float(v) for v in args.centre.split(","))
    spread = args.spread if args.spread is not None else 400 * math.sqrt(args.jams)
    generate(args.jams, args.regions, args.seed, centre, spread, args.monotone, args.one_point,
             sys.stdout)


if __name__ == "__main__":
    main()
