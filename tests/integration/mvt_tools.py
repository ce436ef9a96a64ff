"""Reading Mapbox Vector Tiles for the tests, stdlib only: layers, features, properties."""


def varint(data, at):
    value = shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, at


def fields(data):
    """(field number, value) of a protobuf message; value bytes for length-delimited."""
    at = 0
    while at < len(data):
        key, at = varint(data, at)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, at = varint(data, at)
        elif wire == 2:
            length, at = varint(data, at)
            value, at = data[at:at + length], at + length
        elif wire == 5:
            value, at = data[at:at + 4], at + 4
        elif wire == 1:
            value, at = data[at:at + 8], at + 8
        else:
            raise ValueError("wire type %d" % wire)
        yield number, value


def _value(message):
    for number, value in fields(message):
        if number == 1:
            return value.decode("utf-8")
        if number in (4, 5):  # int64, uint64
            return value
        if number == 6:  # sint64
            return (value >> 1) ^ -(value & 1)
        if number == 7:
            return bool(value)
    return None


def layers(path):
    """{layer name: [feature properties as a dict]} of the vector tile at path."""
    with open(path, "rb") as f:
        data = f.read()
    found = {}
    for number, layer in fields(data):
        if number != 3:
            continue
        name, keys, values, features = "", [], [], []
        for n, value in fields(layer):
            if n == 1:
                name = value.decode("utf-8")
            elif n == 3:
                keys.append(value.decode("utf-8"))
            elif n == 4:
                values.append(_value(value))
            elif n == 2:
                features.append(value)
        properties = []
        for feature in features:
            tags = []
            for n, value in fields(feature):
                if n == 2:
                    at = 0
                    while at < len(value):
                        tag, at = varint(value, at)
                        tags.append(tag)
            properties.append({keys[tags[k]]: values[tags[k + 1]] for k in range(0, len(tags), 2)})
        found.setdefault(name, []).extend(properties)
    return found
