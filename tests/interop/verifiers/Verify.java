// SPDX-License-Identifier: MIT
// Reads "HASH HEX-PASSWORD" lines; answers each with "accept" or "reject"
// from jBCrypt. jBCrypt takes a String, so the password bytes must be UTF-8.
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.HexFormat;
import org.mindrot.jbcrypt.BCrypt;

public class Verify {
    public static void main(String[] args) throws IOException {
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.US_ASCII));
        for (String line; (line = in.readLine()) != null;) {
            int space = line.indexOf(' ');
            byte[] bytes = HexFormat.of().parseHex(line.substring(space + 1));
            String password = new String(bytes, StandardCharsets.UTF_8);
            System.out.println(BCrypt.checkpw(password, line.substring(0, space)) ? "accept" : "reject");
        }
    }
}
