#!/usr/bin/env python3
"""Writes the seed corpus of the servers' body and settings readers."""
import os
import sys

root = sys.argv[1]


def write(target, name, data):
    folder = os.path.join(root, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


draft = ('{"title":"Trip","scenes":[{"text":"A beach","picks":[{"id":"a#1","path":"/v/a.mp4","source":"a.mp4",'
         '"thumb":"/t/a.jpg","start":1.5,"end":3.0,"score":0.8,"kind":"clip","speech":null}]}]}')
write("api_bodies", "search", '\x00{"query":"sunset at the sea","limit":20}')
write("api_bodies", "search_array", '\x00["dogs",null]')
write("api_bodies", "cut", '\x01{"script":"A beach.\\nA dog running.","aspect":"9:16","max_clip_seconds":4.5}')
write("api_bodies", "export", '\x02{"draft":' + draft + ',"out_path":"/tmp/x.mp4","overwrite":true}')
write("api_bodies", "draft", '\x03' + draft)
write("api_bodies", "bad", '\x00{"query":12,"limit":-1e400}')
write("share_bodies", "login", '\x00{"code":"246810"}')
write("share_bodies", "login_array", '\x00["  246810 "]')
write("share_bodies", "search", '\x01{"query":"red car","limit":60,"other":[1,{"a":null}]}')
write("share_bodies", "deep", '\x01{"query":' + '[' * 200 + ']' * 200 + '}')
write("share_config", "full", '{\n  "enabled": true,\n  "port": 7319,\n  "code": "123456",\n  "secret": "' + 'ab' * 32 + '"\n}')
write("share_config", "partial", '{"code":"\\u00e9t\\u00e9 ok","extra":{"x":[1,2]}}')
write("share_config", "odd", '{"port":1023,"secret":"short","enabled":false}  ')
