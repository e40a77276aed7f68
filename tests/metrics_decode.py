#!/usr/bin/python3
# Decodes our output with the protocol-buffers library and prints it field by field, one line per
# field, strings as hex of their bytes and doubles as their 64-bit patterns, so a test can compare
# exactly. Usage: metrics_decode.py MODULE_DIR delimited|text|compact < output
import struct
import sys

sys.path.insert(0, sys.argv[1])
import metrics_data_model_pb2 as model  # noqa: E402
from google.protobuf import text_format  # noqa: E402
from google.protobuf.internal import decoder  # noqa: E402


def bits(value):
    return str(struct.unpack("<Q", struct.pack("<d", value))[0])


def text(value):
    return value.encode("utf-8").hex()


def print_value(name, message):
    print(name, bits(message.value) if message.HasField("value") else "-")


def print_family(family):
    print("family", text(family.name), text(family.help) if family.HasField("help") else "-",
          model.MetricType.Name(family.type) if family.HasField("type") else "-")
    for metric in family.metric:
        print("metric")
        for label in metric.label:
            print("label", text(label.name), text(label.value))
        for kind in ("gauge", "counter", "untyped"):
            if metric.HasField(kind):
                print_value(kind, getattr(metric, kind))
        if metric.HasField("summary"):
            s = metric.summary
            print("summary", s.sample_count, bits(s.sample_sum))
            for q in s.quantile:
                print("quantile", bits(q.quantile), bits(q.value))
        if metric.HasField("timestamp_ms"):
            print("timestamp", metric.timestamp_ms)


def main():
    data = sys.stdin.buffer.read()
    mode = sys.argv[2]
    if mode == "delimited":
        at = 0
        while at < len(data):
            length, at = decoder._DecodeVarint(data, at)
            family = model.MetricFamily()
            family.ParseFromString(data[at:at + length])
            at += length
            print_family(family)
        return
    # Families are separated by an empty line (default rendering) or are one line each (compact).
    pieces = data.decode("ascii").split("\n\n" if mode == "text" else "\n")
    for piece in pieces:
        if piece.strip():
            print_family(text_format.Parse(piece, model.MetricFamily()))


main()
