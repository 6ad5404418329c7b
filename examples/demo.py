"""A tour of opening a tarnu memory: a plain file, an encrypted file, a new key.

Run with `make demo`.
"""

import os
import sqlite3
import tempfile

import tarnu


def main() -> None:
    with tempfile.TemporaryDirectory() as workdir:
        plain_path = os.path.join(workdir, "plain.db")
        secret_path = os.path.join(workdir, "secret.db")

        # A plain memory is an ordinary SQLite file.
        with tarnu.Tarnu(plain_path):
            pass
        tables = sqlite3.connect(plain_path).execute(
            "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"
        ).fetchall()
        print("plain memory tables:", ", ".join(name for (name,) in tables))

        # An encrypted memory, created with a passphrase, then reopened with it.
        memory = tarnu.Tarnu.open_encrypted(secret_path, "correct horse")
        print("created encrypted memory:", os.path.basename(secret_path))
        del memory
        memory = tarnu.Tarnu.open_encrypted(secret_path, "correct horse")
        print("reopened with the same passphrase")

        # Change the key; the old one stops working.
        memory.rekey("battery staple")
        del memory
        tarnu.Tarnu.open_encrypted(secret_path, "battery staple")
        print("rekeyed: the new passphrase opens it")
        try:
            tarnu.Tarnu.open_encrypted(secret_path, "correct horse")
        except RuntimeError as error:
            print("the old passphrase is refused:", error)

        # Without a key, the file is not a database at all.
        try:
            tarnu.Tarnu(secret_path)
        except RuntimeError as error:
            print("opened without a key:", error)


if __name__ == "__main__":
    main()
