"""A Flask application that answers every request with what it read, as JSON.

It reads as an ordinary Flask view reads: request.args, request.get_json() (which Flask takes from
application/json and application/*+json bodies), request.form and request.files.
"""

from flask import Flask, jsonify, request

app = Flask(__name__)


def top_level(doc):
    """The top-level members of a JSON object, each value as it was read (nested ones by type)."""
    if not isinstance(doc, dict):
        return []
    return [[k, v if isinstance(v, str) else type(v).__name__] for k, v in doc.items()]


@app.route("/", defaults={"path": ""}, methods=["GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"])
@app.route("/<path:path>", methods=["GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"])
def report(path):
    errors = []
    try:
        doc = request.get_json(silent=True)
    except Exception as e:  # a decoding the framework gave up on: nothing read
        doc, _ = None, errors.append(f"json: {e}")
    try:
        form = [[k, v] for k, v in request.form.items(multi=True)]
        files = [f.filename for _, f in request.files.items(multi=True)]
    except Exception as e:
        form, files = [], []
        errors.append(f"form: {e}")
    return jsonify(app="flask", query=[[k, v] for k, v in request.args.items(multi=True)],
                   json=top_level(doc), form=form, files=files, errors=errors)
